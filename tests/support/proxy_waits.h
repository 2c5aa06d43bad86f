// The waits of a test's road through the assistant proxy as long as the
// test's own hang limit, in place of the product's 60 s: the activation of
// the assistant, its ready event and each call. A loaded machine may take
// longer than 60 s to start the assistant; the case's own checks, not the
// proxy's limits, then say what went wrong.
//
// While the object lives the environment holds VONDREL_TEST_PROXY_WAIT (read
// by every module and program built with the test settings when it loads:
// the proxy library this process loads after it, and the programs it starts,
// vd_proxy_client and the native host among them), and this process's own
// object runtime, loaded before, has its waits set. It puts the variable back
// as it was, and this process's waits to their default. Made and ended on the
// test's thread.
//
//     LongProxyWaits waits;   // before the proxy is loaded or its client started
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "platform/com/com_runtime.h"
#include "support/hang_limit.h"
#include "support/scoped_variable.h"

class LongProxyWaits {
public:
    LongProxyWaits()
    {
        mVariable.Set(std::to_string(std::chrono::duration_cast<std::chrono::seconds>(testlimits::kHangLimit).count()));
        com::SetActivationTimeout(testlimits::kHangLimitMs);
        com::SetCallTimeout(testlimits::kHangLimitMs);
    }
    ~LongProxyWaits()
    {
        com::SetActivationTimeout(mDefault);
        com::SetCallTimeout(mDefault);
    }
    LongProxyWaits(const LongProxyWaits&) = delete;
    LongProxyWaits& operator=(const LongProxyWaits&) = delete;

private:
    const uint32_t mDefault = com::DefaultWaitMs();  // before the variable is set
    ScopedVariable mVariable{"VONDREL_TEST_PROXY_WAIT"};
};
