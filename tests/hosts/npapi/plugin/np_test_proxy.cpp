// The test build of the plug-in: its objects reach a fake assistant proxy,
// whose state the test host reads through NpTest_ProxyState.
#include "hosts/npapi/np_plugin.h"
#include "support/fake_assistant_proxy.h"

namespace {

std::shared_ptr<webtest::ProxyState>& State()
{
    static auto state = std::make_shared<webtest::ProxyState>();
    return state;
}

}  // namespace

AssistantProxyFactory PluginProxyFactory()
{
    return webtest::FakeProxyFactory(State());
}

extern "C" __attribute__((visibility("default"))) webtest::ProxyState* NpTest_ProxyState()
{
    return State().get();
}
