// The shape shared by the tables through which a lower layer calls a higher
// one (runtime/file_record_services.h, database/contact_store_services.h,
// runtime/security_folder_services.h): a struct of plain function pointers that
// starts out as its "unavailable" table, whose entries answer the module's
// not-available code.
//
//     return InstallServices(Installed(), given, kUnavailable, &MyServices::First, &MyServices::Second);
//
// Not thread-safe: tables are registered at start, before the layers run.
#pragma once

// Copies each listed entry of `given` into `installed`, an entry left null
// standing for the one of `unavailable`; answers the table as it was before.
template <typename Table, typename... Fn>
Table InstallServices(Table& installed, const Table& given, const Table& unavailable, Fn Table::*... entries)
{
    const Table previous = installed;
    ((installed.*entries = given.*entries ? given.*entries : unavailable.*entries), ...);
    return previous;
}
