// The helper that registers nmVDWebClient with a Chromium profile: the
// manifest it writes (read back with Python's json) and what it refuses.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "hosts/nm/host_manifest.h"
#include "support/python.h"
#include "support/shell_output.h"
#include "support/temp_folder.h"

namespace {

// Checks the host's manifest from both sides: the tests change it by running the helper program
// through the shell or by calling WriteHostManifest, then read the file back through
// ManifestExtensionIds, ManifestHostPath or Python. The file is the state that carries over from
// one step to the next within a test, so the order of the helper runs matters: later runs add to
// or remove from what earlier ones left. The refusal cases need the opposite, a folder where no
// manifest was ever written, because they take its absence as proof that nothing was saved.
class HostManifest : public fscore_test::TempFolderTest {
protected:
    // Returns the helper's exit code, or -1 if it did not exit normally, which matches neither the
    // 0 nor the 2 that the tests expect. The arguments go into the shell command unquoted, so a
    // path with a space would be split in two.
    int Helper(const std::string& arguments)
    {
        int status = -1;
        testshell::Output(std::string(VD_NM_MANIFEST_PATH) + " " + arguments + " >/dev/null 2>&1", &status);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // The same file is reached both ways: --profile takes the profile folder and the helper adds
    // NativeMessagingHosts, while --dir takes that inner folder itself.
    std::string ManifestPath() const { return root_ + "/profile/NativeMessagingHosts/com.vondrel.vdwebclient.json"; }
};

// Both ids have the valid form, 32 letters from a to p; the refusal cases below are this one with
// a single property spoiled.
constexpr char kId[] = "glffjfikndjlpionafdicdmnabalmoec";
constexpr char kOtherId[] = "abcdefghijklmnopabcdefghijklmnop";

}  // namespace

TEST_F(HostManifest, NamesTheHostAndOnlyTheGivenExtensions)
{
    ASSERT_EQ(Helper("--profile " + P("profile") + " --extension " + kId + " --extension " + kOtherId), 0);
    const PythonResult check = RunPython(
        "import json,sys,os\n"
        "m=json.load(open(sys.argv[1]))\n"
        "print(sorted(m), m['name'], m['type'], os.path.basename(m['path']), os.path.isabs(m['path']))\n"
        "print(m['allowed_origins'])\n",
        fscore_test::Read(ManifestPath()));
    // Without Python the test ends here, so the rewrite below is not checked either.
    if (PythonMissing(check)) GTEST_SKIP();
    // The whole key list is compared, so an extra key in the manifest fails the test as much as a
    // missing one.
    EXPECT_EQ(check.output,
              "['allowed_origins', 'description', 'name', 'path', 'type'] com.vondrel.vdwebclient stdio nmVDWebClient "
              "True\n"
              "['chrome-extension://glffjfikndjlpionafdicdmnabalmoec/', "
              "'chrome-extension://abcdefghijklmnopabcdefghijklmnop/']\n");
    EXPECT_EQ(fscore_test::Mode(ManifestPath()), 0644u);

    // Written again, it takes the new host and keeps the extensions it had.
    ASSERT_EQ(Helper("--profile " + P("profile") + " --extension " + kOtherId + " --host " VD_NM_HOST_PATH), 0);
    EXPECT_NE(fscore_test::Read(ManifestPath()).find(VD_NM_HOST_PATH), std::string::npos);
    // The id named again keeps its place after kId and is not doubled.
    EXPECT_EQ(ManifestExtensionIds(P("profile/NativeMessagingHosts")), (std::vector<std::string>{kId, kOtherId}));
}

TEST_F(HostManifest, ASecondExtensionIsAddedAndRemovingTheLastDeletesTheManifest)
{
    const std::string folder = P("profile/NativeMessagingHosts");
    ASSERT_EQ(Helper("--dir " + folder + " --extension " + kId), 0);
    ASSERT_EQ(Helper("--dir " + folder + " --extension " + kOtherId), 0);
    ASSERT_EQ(Helper("--dir " + folder + " --extension " + kId), 0);  // named again: once
    EXPECT_EQ(ManifestExtensionIds(folder), (std::vector<std::string>{kId, kOtherId}));

    ASSERT_EQ(Helper("--dir " + folder + " --remove --extension " + kId), 0);
    EXPECT_EQ(ManifestExtensionIds(folder), (std::vector<std::string>{kOtherId}));
    // The removal named no host, so the path must have been carried over from the existing
    // manifest.
    EXPECT_NE(ManifestHostPath(folder).find("nmVDWebClient"), std::string::npos);
    ASSERT_EQ(Helper("--dir " + folder + " --remove --extension " + kOtherId), 0);
    EXPECT_FALSE(fscore_test::Exists(ManifestPath()));

    // Without --extension every extension goes; without a manifest there is nothing to do.
    ASSERT_EQ(Helper("--dir " + folder + " --extension " + kId + " --extension " + kOtherId), 0);
    ASSERT_EQ(Helper("--dir " + folder + " --remove"), 0);
    EXPECT_FALSE(fscore_test::Exists(ManifestPath()));
    EXPECT_EQ(Helper("--dir " + folder + " --remove"), 0);

    // A manifest that is not one (garbage, or a link) lends no extension.
    fscore_test::Write(ManifestPath(), "{not json");
    EXPECT_TRUE(ManifestExtensionIds(folder).empty());
    // Adding over the unreadable manifest succeeds and starts from an empty list, so only the new
    // id is in the result.
    ASSERT_EQ(Helper("--dir " + folder + " --extension " + kOtherId), 0);
    EXPECT_EQ(ManifestExtensionIds(folder), (std::vector<std::string>{kOtherId}));
}

TEST_F(HostManifest, RefusesWhatChromiumWouldNotRunOrWouldOpenTooWidely)
{
    fscore_test::Write(P("not-executable"), "#!/bin/sh\n");
    const std::string folder = P("profile/NativeMessagingHosts");
    struct Case {
        std::string host;
        std::vector<std::string> ids;
    };
    // An empty id list is refused too, and in the "*" case one bad entry spoils the whole list
    // even though kId beside it is valid.
    const Case cases[] = {
        {VD_NM_HOST_PATH, {}},
        {VD_NM_HOST_PATH, {"GLFFJFIKNDJLPIONAFDICDMNABALMOEC"}},  // not an id
        {VD_NM_HOST_PATH, {"glffjfikndjlpionafdicdmnabalmoe"}},   // 31 letters
        {VD_NM_HOST_PATH, {"glffjfikndjlpionafdicdmnabalmoeq"}},  // 'q' is no id letter
        {VD_NM_HOST_PATH, {kId, "*"}},
        {"relative/nmVDWebClient", {kId}},
        {P("not-executable"), {kId}},
        {P("missing"), {kId}},
    };
    for (const Case& c : cases) {
        std::string error;
        EXPECT_FALSE(WriteHostManifest(folder, c.host, c.ids, error)) << c.host;
        EXPECT_FALSE(error.empty());
        EXPECT_FALSE(fscore_test::Exists(ManifestPath())) << c.host;
    }
    // The program says how it is used when its options are wrong.
    for (const std::string& arguments :
         {std::string(" --extension ") + kId, " --profile " + P("profile") + " --extension " + kId + " --colour blue",
          " --profile " + P("profile") + " --extension"}) {
        // Exit code 2 stands for wrong usage: here no target folder, an unknown option, and
        // --extension without its value.
        EXPECT_EQ(Helper(arguments), 2) << arguments;
        EXPECT_FALSE(fscore_test::Exists(ManifestPath())) << arguments;
    }
}
