// The transport of a TLS object in the engine: a TCPObject (the "TCP/IP"
// tool's connection object, with its buffered NetStream) behind the narrow
// interface the TLS object drives.
#pragma once

#include <memory>

#include "cpi/ssl/ssl_transport.h"

// A new transport over a TCPObject made for `toolId` (no notification
// callback, no context). Initialize it before use.
std::unique_ptr<SSLTransport> NewTCPTransport(uint16_t toolId);
