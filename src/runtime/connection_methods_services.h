// What the runtime and the file layer rely on of the connection methods. The
// connection methods define these; here they are only named.
//
// The network stream owns one receive and one send circular buffer
// (runtime/circular_buffer.h) and keeps to their locking contract:
//  - receive: find the free run (GetNextContigFreeSpace) and receive into it
//    outside the lock; then, under the buffer's lock, advance the in position
//    (wrapping to the block start at the block end) and set the full flag
//    when it has reached the out position;
//  - write: under the lock, insert at most the free space (InsertNewData) and
//    set the full flag when the whole free space was used;
//  - send: under the lock take up to two data pieces (GetNextAvailDataBufs),
//    send them outside the lock, then under the lock advance the out position
//    and clear the full flag.
// Its buffer memory comes from the stream and goes back through
// CircularBuffer::DisposeCircular.
#pragma once

// The buffered network stream.
class NetStream;

// Preemptive threads of the network stream, derived from bwl_preemptive_thread
// (runtime thread bases), each supplying thread_main.
class preemptive_net_in_thread;
class preemptive_net_out_thread;
class NetStreamCallThread;
class NetStreamListenThread;

// Holders of the process's TCP and UDT libraries: exist, empty, from program
// start until exit; the libraries are made at start-up.
class StTCPLibrary;
class StUDTLibrary;

// A tree-walk node (base IFSNode) that collects the certificate files of a
// folder tree.
class CFindSSLCertFiles;
