// The fuzz target of the web client core's request reader: what a page sends.
// One input is a sequence of request texts that a host without a browser,
// a proxy or a display hands to the core one after the other, as the
// native-messaging host does: the texts arrive as UTF-8 bytes or, as the
// ActiveX-style and NPAPI hosts hand them, converted to UTF-16 first. The
// host's "user" picks a few files when the page asks for the upload chooser
// and a folder when it asks for the folder chooser, so that the requests
// that work on the upload list and the download folder find something there.
//
// Input: byte 0 chooses the host (bit 0: UTF-16 texts; bit 1: the page
// refuses every third message, so a batch must be undone; bit 2: messages
// are limited to 600 bytes, so the batches are cut); the rest are request
// texts, separated by NUL bytes (at most 64 of them).
//
// Checks, each an abort with what it found: everything the core sends the
// page is a JSON object that begins with "version" (the core's version),
// "type" and "code", and a list notification carries 1 to 1,000 entries in
// a message no longer than the limit; every log record is a JSON object; a
// request passed on to the assistant is JSON of the page's request with the
// whole upload list as "files_ul" (StartUpload) or the chosen folder as
// "dest_path" (StartDownload); every entry of the upload list keeps the
// length rules; the core answers every request without throwing. It must
// never crash, leak or read outside its buffers, whatever the bytes.
//
// The mutation loop test runs it over mutated seeds in every build;
// fuzz/request_fuzzer.cpp runs it under libFuzzer (VD_FUZZ).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct RequestFuzzOutcome {
    size_t requests = 0;   // texts handed to the core
    size_t accepted = 0;   // answered true
    size_t forwarded = 0;  // passed on to the assistant
    size_t pageMessages = 0;
    size_t errors = 0;     // "Error" notifications among them
    size_t listed = 0;     // entries in the upload list at the end
};

RequestFuzzOutcome FuzzWebClientRequests(const uint8_t* data, size_t size);

// Inputs to start from: each code in its working and its refused forms, in
// sequences that fill, cut and empty the upload list, set the limit and
// start transfers.
std::vector<std::vector<uint8_t>> RequestFuzzSeeds();
