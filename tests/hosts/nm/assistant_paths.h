// Tells the Python side of the host's tests where the real assistant, the
// proxy library, its registration tool and the test peer are
// (assistant_process.py and peer_process.py read them from the environment).
#pragma once

#include <cstdlib>

inline void ExportAssistantPaths()
{
    ::setenv("VD_ASSISTANT_PATH", VD_ASSISTANT_PATH, 1);
    ::setenv("VD_REGSVR_PATH", VD_REGSVR_PATH, 1);
    ::setenv("VD_PASSGATE_LIBRARY", VD_PASSGATE_LIBRARY, 1);
    ::setenv("VD_TEST_PEER_PATH", VD_TEST_PEER_PATH, 1);
}
