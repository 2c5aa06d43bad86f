// The test build of the control's library: its controls reach a fake
// assistant proxy, whose state the test container reads through
// AxTest_ProxyState.
#include "hosts/ax/ax_control.h"
#include "support/fake_assistant_proxy.h"

namespace {

std::shared_ptr<webtest::ProxyState>& State()
{
    static auto state = std::make_shared<webtest::ProxyState>();
    return state;
}

}  // namespace

AssistantProxyFactory ControlProxyFactory()
{
    return webtest::FakeProxyFactory(State());
}

extern "C" __attribute__((visibility("default"))) webtest::ProxyState* AxTest_ProxyState()
{
    return State().get();
}
