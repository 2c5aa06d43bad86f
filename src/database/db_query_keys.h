// Names of the query keys the database layer looks up in the query store.
// Every key named here has a text in the query files ("queries.cfg",
// "queries_sqlite.cfg") unless it is marked as MySQL only.
#pragma once

#define VD_QUERY_KEY(name) inline constexpr const char name[] = #name

// Versions of the files and of the database as a whole.
VD_QUERY_KEY(kDB_QueriesCfgFileVersionKey);
VD_QUERY_KEY(kDB_MySQLQueriesCfgFileVersionKey);  // MySQL only
VD_QUERY_KEY(kDB_SQLiteQueriesCfgFileVersionKey);
VD_QUERY_KEY(kDB_OverallCurVersionKey);
VD_QUERY_KEY(kDB_OverallMinVersionKey);

// General commands.
VD_QUERY_KEY(kDB_ShowTablesKey);
VD_QUERY_KEY(kDB_DropTableKey);
VD_QUERY_KEY(kDB_CountRecordsKey);
VD_QUERY_KEY(kDB_LastInsertID);
VD_QUERY_KEY(kDB_CreateDatabaseKey);           // MySQL only
VD_QUERY_KEY(kDB_ListDatabasesKey);            // MySQL only
VD_QUERY_KEY(kDB_ShowIndexForTableKey);        // MySQL only
VD_QUERY_KEY(kDB_ShowDataDirKey);              // MySQL only
VD_QUERY_KEY(kDB_GetDBMSVersion);              // MySQL only
VD_QUERY_KEY(kDB_SetQueryCacheType);           // MySQL only
VD_QUERY_KEY(kDB_ShowCacheStatusKey);          // MySQL only
VD_QUERY_KEY(kDB_ShowComStatus);               // MySQL only
VD_QUERY_KEY(kDB_ShowThreads);                 // MySQL only
VD_QUERY_KEY(kDB_ShowConnection);              // MySQL only
VD_QUERY_KEY(kDB_ShowOpen);                    // MySQL only
VD_QUERY_KEY(kDB_ShowMax);                     // MySQL only
VD_QUERY_KEY(kDB_SetNamesUTF8);                // MySQL only
VD_QUERY_KEY(kDB_UnlockTables);                // MySQL only
VD_QUERY_KEY(kDB_SequenceGetLastInsertIDKey);  // MySQL only

// WHERE fragments.
VD_QUERY_KEY(kDB_WhereIsNotDeletedKey);
VD_QUERY_KEY(kDB_WhereAddVarIDEqualsKey);
VD_QUERY_KEY(kDB_WhereAddDataTypeEqualToKey);

// Fragments the record modules join into their statements (kDB_WhereIdEqualsKey
// is declared with the schema's keys). Values go into them as bound parameters:
// a fragment that ends in a comparison ("id>", "next_id=") is followed by a
// placeholder, never by a value written into the text.
VD_QUERY_KEY(kDB_WhereBlank);  // one blank: no condition
VD_QUERY_KEY(kDB_WhereIdGTEKey);
VD_QUERY_KEY(kDB_WhereIdLTEKey);
VD_QUERY_KEY(kDB_WhereIDGreaterThan);
VD_QUERY_KEY(kDB_WhereAddIsNotDeletedKey);
VD_QUERY_KEY(kDB_WhereNameInKey);
VD_QUERY_KEY(kDB_WhereDatatypeAndIdEqualsKey);
VD_QUERY_KEY(kDB_WhereDatatypeAndBackRefEqualsKey);
VD_QUERY_KEY(kDB_WhereDataTypeEqualsAndDataExists);
VD_QUERY_KEY(kDB_OrderIdAscendingKey);
VD_QUERY_KEY(kDB_SequenceUpdateNextIDKey);
VD_QUERY_KEY(kDB_SequenceWhereSeqNameEquals);
VD_QUERY_KEY(kDB_SequenceWriteLock);  // MySQL only

// Tables: names, update sequences, versions and create statements.
VD_QUERY_KEY(kDB_ClientTableNameKey);
VD_QUERY_KEY(kDB_ClientTableUpdateSequenceKey);
VD_QUERY_KEY(kDB_ClientSelectIdKey);
VD_QUERY_KEY(kDB_FilesTableNameKey);
VD_QUERY_KEY(kDB_FilesTableUpdateSequenceKey);
VD_QUERY_KEY(kDB_LogTableNameKey);
VD_QUERY_KEY(kDB_LogTableUpdateSequenceKey);
VD_QUERY_KEY(kDB_LogMsgsTableNameKey);
VD_QUERY_KEY(kDB_PathsTableNameKey);
VD_QUERY_KEY(kDB_JobTableNameKey);
VD_QUERY_KEY(kDB_JobTableUpdateSequenceKey);
VD_QUERY_KEY(kDB_VarDataTableNameKey);
VD_QUERY_KEY(kDB_VarDataTableUpdateSequenceKey);
VD_QUERY_KEY(kDB_VarDataSelectAllClientRecordsOfTypeKey);
VD_QUERY_KEY(kDB_VarDataDeleteMultiplePart);
VD_QUERY_KEY(kDB_PrefsTableNameKey);
VD_QUERY_KEY(kDB_StatsTableNameKey);
VD_QUERY_KEY(kDB_ListsTableNameKey);

VD_QUERY_KEY(kDB_SequenceTableNameKey);
VD_QUERY_KEY(kDB_SequenceCreateTableKey);
VD_QUERY_KEY(kDB_SequenceCurVersionKey);
VD_QUERY_KEY(kDB_SequenceMinVersionKey);
VD_QUERY_KEY(kDB_SequenceInsertEntryKey);
VD_QUERY_KEY(kDB_SequenceSelectEntryKey);
VD_QUERY_KEY(kDB_SequenceUpdateEntryKey);
VD_QUERY_KEY(kDB_SequenceGetAllEntriesKey);

VD_QUERY_KEY(kDB_VersionTableNameKey);
VD_QUERY_KEY(kDB_VersionOverallNameKey);
VD_QUERY_KEY(kDB_VersionCreateTableKey);
VD_QUERY_KEY(kDB_VersionCurVersionKey);
VD_QUERY_KEY(kDB_VersionMinVersionKey);
VD_QUERY_KEY(kDB_VersionInsertEntryKey);
VD_QUERY_KEY(kDB_VersionSelectEntryKey);
VD_QUERY_KEY(kDB_VersionUpdateEntryKey);

#undef VD_QUERY_KEY
