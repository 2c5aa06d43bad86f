// The port a listening connection waits on, read from its status text
// ("Listening (127.0.0.1, port 40123) ..."): the transport itself belongs to
// the connection's own thread, its status text may be read by anyone holding
// the cooperative baton. Used by the test peer, the session tests and the
// connection set-up benchmark.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>

#include "session/open_comm.h"

// 0 while the text names no port.
inline uint16_t ListeningPortOf(OpenComm* connection)
{
    if (!connection) return 0;
    Str255 text = {};
    connection->GetStatusText(text);
    const std::string status(reinterpret_cast<const char*>(text + 1), text[0]);
    const size_t at = status.find("port ");
    return at == std::string::npos ? 0 : static_cast<uint16_t>(std::atoi(status.c_str() + at + 5));
}
