// The GTK layer (desktop.h) ended while a chooser of the window model is
// open, in the test's own process: a session on a display of the test's own
// (Xvfb), the model's open-file dialog or folder picker running on a thread of
// its own, and the session ended at each stage of the chooser's way to the
// screen: before it asks the layer, while its request crosses over, while GTK
// builds the real chooser, and with the chooser on the screen. Each time the
// model's dialog ends cancelled, the real chooser leaves the screen, and
// nothing touches the ended layer. A person who answered a chooser left on the
// screen by an ended session, once the next session runs GTK again, would
// answer into the freed layer: the test plays that person, and the
// AddressSanitizer build reports any such answer. A model dialog that nobody
// cancels fails the test after a generous wait (and is closed from outside)
// rather than hanging it. A screenshot of each kind of chooser stays in
// tests/platform/ui/gtk/desktop-output/.
#include "platform/ui/gtk/desktop.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "hosts/nm/display_tools.h"
#include "platform/ui/file_dialog.h"
#include "platform/ui/window.h"
#include "platform/win32/utf.h"
#include "support/hang_limit.h"
#include "support/shell_output.h"
#include "support/temp_folder.h"

namespace {

using namespace std::chrono_literals;
namespace desktop = plat::ui::desktop;
namespace stdfs = std::filesystem;

// What takes milliseconds on a quiet machine is waited for up to the hang
// limit: the tests run on busy machines, under sanitizers.
const auto kWait = testlimits::kHangLimit;

// Polls `condition` until it holds or `limit` has passed.
bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit = kWait)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (condition()) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
}

// Xvfb on a display number it picks itself (-displayfd), so that tests side
// by side never share one. Its output goes to `log`. It ends with the test
// program, also when the program dies (a sanitizer's report, a crash).
class PrivateXvfb {
public:
    explicit PrivateXvfb(const std::string& log)
    {
        int pipe[2];
        if (::pipe2(pipe, O_CLOEXEC) != 0) {
            mError = "no pipe";
            return;
        }
        const int input = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        const int output = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const char* argv[] = {"Xvfb", "-displayfd", "3", "-screen", "0", "1280x1024x24", "-nolisten", "tcp",
                              "-noreset", nullptr};
        const pid_t parent = ::getpid();
        const pid_t pid = input < 0 || output < 0 ? -1 : ::fork();
        if (pid == 0) {
            // Only calls that are safe after a fork, up to the exec.
            if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || ::getppid() != parent) ::_exit(127);
            if (::dup2(input, 0) < 0 || ::dup2(output, 1) < 0 || ::dup2(output, 2) < 0) ::_exit(127);
            if (pipe[1] == 3 ? ::fcntl(3, F_SETFD, 0) != 0 : ::dup2(pipe[1], 3) < 0) ::_exit(127);
            ::execvp("Xvfb", const_cast<char* const*>(argv));
            ::_exit(127);
        }
        ::close(pipe[1]);
        if (input >= 0) ::close(input);
        if (output >= 0) ::close(output);
        if (pid < 0) {
            ::close(pipe[0]);
            mError = std::string("Xvfb cannot be started: ") + std::strerror(errno);
            return;
        }
        mPid = pid;
        // Xvfb writes its display number once it takes connections.
        std::string number;
        const auto deadline = std::chrono::steady_clock::now() + kWait;
        while (number.empty() || number.back() != '\n') {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                    std::chrono::steady_clock::now());
            pollfd ready{pipe[0], POLLIN, 0};
            if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) == 0) {
                mError = "Xvfb did not start (see " + log + ")";
                break;
            }
            char chunk[16];
            const ssize_t got = ::read(pipe[0], chunk, sizeof chunk);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) {
                mError = "Xvfb ended at once (see " + log + ")";
                break;
            }
            number.append(chunk, static_cast<size_t>(got));
        }
        ::close(pipe[0]);
        if (mError.empty()) mName = ":" + number.substr(0, number.size() - 1);
    }

    ~PrivateXvfb()
    {
        if (mPid <= 0) return;
        ::kill(mPid, SIGTERM);
        if (!WaitFor([this] { return ::waitpid(mPid, nullptr, WNOHANG) == mPid; }, 30s)) {
            ::kill(mPid, SIGKILL);
            ::waitpid(mPid, nullptr, 0);
        }
    }

    PrivateXvfb(const PrivateXvfb&) = delete;
    PrivateXvfb& operator=(const PrivateXvfb&) = delete;

    const std::string& Name() const { return mName; }    // ":N"
    const std::string& Error() const { return mError; }  // why there is no display

private:
    pid_t mPid = -1;
    std::string mName;
    std::string mError;
};

// The test's eyes and hands on the display (a connection of its own; no
// window manager runs there, so the top-level windows are the root's
// children).
class Screen {
public:
    explicit Screen(const std::string& display)
    {
        mConnection = xcb_connect(display.c_str(), nullptr);
        if (xcb_connection_has_error(mConnection)) return;
        mRoot = xcb_setup_roots_iterator(xcb_get_setup(mConnection)).data->root;
        mName = Atom("_NET_WM_NAME");
        mUtf8 = Atom("UTF8_STRING");
        mProtocols = Atom("WM_PROTOCOLS");
        mDelete = Atom("WM_DELETE_WINDOW");
    }
    ~Screen() { xcb_disconnect(mConnection); }
    Screen(const Screen&) = delete;
    Screen& operator=(const Screen&) = delete;

    bool Connected() const { return !xcb_connection_has_error(mConnection) && mDelete != XCB_ATOM_NONE; }

    struct Shown {
        xcb_window_t window;
        std::string title;
    };

    // The top-level windows shown whose title starts with `prefix`.
    std::vector<Shown> Windows(const std::string& prefix)
    {
        std::vector<Shown> shown;
        std::unique_ptr<xcb_query_tree_reply_t, decltype(&std::free)> tree(
            xcb_query_tree_reply(mConnection, xcb_query_tree(mConnection, mRoot), nullptr), &std::free);
        if (!tree) return shown;
        const xcb_window_t* children = xcb_query_tree_children(tree.get());
        for (int i = 0; i < xcb_query_tree_children_length(tree.get()); ++i) {
            std::unique_ptr<xcb_get_window_attributes_reply_t, decltype(&std::free)> attributes(
                xcb_get_window_attributes_reply(mConnection, xcb_get_window_attributes(mConnection, children[i]),
                                                nullptr),
                &std::free);
            if (!attributes || attributes->map_state != XCB_MAP_STATE_VIEWABLE) continue;
            std::unique_ptr<xcb_get_property_reply_t, decltype(&std::free)> name(
                xcb_get_property_reply(mConnection,
                                       xcb_get_property(mConnection, 0, children[i], mName, mUtf8, 0, 256), nullptr),
                &std::free);
            if (!name) continue;
            const std::string title(static_cast<const char*>(xcb_get_property_value(name.get())),
                                    static_cast<size_t>(xcb_get_property_value_length(name.get())));
            if (title.compare(0, prefix.size(), prefix) == 0) shown.push_back(Shown{children[i], title});
        }
        return shown;
    }

    // What a window manager sends when the person clicks a window's close box.
    void Close(xcb_window_t window)
    {
        xcb_client_message_event_t event{};
        event.response_type = XCB_CLIENT_MESSAGE;
        event.format = 32;
        event.window = window;
        event.type = mProtocols;
        event.data.data32[0] = mDelete;
        event.data.data32[1] = XCB_CURRENT_TIME;
        xcb_send_event(mConnection, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event));
        xcb_flush(mConnection);
    }

private:
    xcb_atom_t Atom(const char* name)
    {
        std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> reply(
            xcb_intern_atom_reply(mConnection,
                                  xcb_intern_atom(mConnection, 0, static_cast<uint16_t>(std::strlen(name)), name),
                                  nullptr),
            &std::free);
        return reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
    }

    xcb_connection_t* mConnection = nullptr;
    xcb_window_t mRoot = 0;
    xcb_atom_t mName = XCB_ATOM_NONE, mUtf8 = XCB_ATOM_NONE, mProtocols = XCB_ATOM_NONE, mDelete = XCB_ATOM_NONE;
};

// The model's open-file dialog or folder picker, titled `title` and showing
// `folder`, running modally on a thread of its own (as a host's chooser
// does on its request's thread).
class ModelChooser {
public:
    enum class Result { Running, Chosen, Cancelled, Failed };

    ModelChooser(bool folder, const std::string& title, const std::string& start)
        : mTitle(plat::Utf8ToUtf16Lenient(title))
    {
        mThread = std::thread([this, folder, start] {
            Result result = Result::Failed;
            if (folder) {
                plat::ui::FileOpenDialog picker;
                (void)picker.SetTitle(mTitle);
                (void)picker.SetOptions(plat::ui::FOS_PICKFOLDERS);
                (void)picker.SetFolder(plat::Utf8ToUtf16Lenient(start));
                const plat::ui::HRESULT answer = picker.Show(plat::ui::kNoWindow);
                result = answer == plat::ui::S_OK                ? Result::Chosen
                         : answer == plat::ui::HRESULT_CANCELLED ? Result::Cancelled
                                                                 : Result::Failed;
            } else {
                plat::ui::OPENFILENAME files;
                files.title = mTitle;
                files.initialDir = plat::Utf8ToUtf16Lenient(start);
                files.flags |= plat::ui::OFN_ALLOWMULTISELECT | plat::ui::OFN_FILEMUSTEXIST;
                result = plat::ui::GetOpenFileName(&files) ? Result::Chosen : Result::Cancelled;
            }
            mResult.store(result);
        });
    }

    // A dialog still open at the end is cancelled from here, so that its
    // thread can be joined (the test has failed by then).
    ~ModelChooser()
    {
        const auto deadline = std::chrono::steady_clock::now() + kWait;
        while (!WaitFor([this] { return Now() != Result::Running; }, 1s)) {
            if (std::chrono::steady_clock::now() > deadline) {
                std::fprintf(stderr, "the model's dialog \"%s\" cannot be closed\n",
                             plat::Utf16ToUtf8Lenient(mTitle).c_str());
                std::abort();
            }
            const plat::ui::HWND dialog = plat::ui::FindWindow(u"#32770", mTitle);
            if (dialog != plat::ui::kNoWindow) (void)plat::ui::PostMessage(dialog, plat::ui::WM_CLOSE);
        }
        mThread.join();
    }

    ModelChooser(const ModelChooser&) = delete;
    ModelChooser& operator=(const ModelChooser&) = delete;

    Result Now() const { return mResult.load(); }

    // How the dialog ended; Running when it is still open after the wait.
    Result Ending()
    {
        (void)WaitFor([this] { return Now() != Result::Running; });
        return Now();
    }

private:
    const std::u16string mTitle;
    std::atomic<Result> mResult{Result::Running};
    std::thread mThread;
};

const char* Name(ModelChooser::Result result)
{
    switch (result) {
    case ModelChooser::Result::Running:
        return "still open";
    case ModelChooser::Result::Chosen:
        return "chosen";
    case ModelChooser::Result::Cancelled:
        return "cancelled";
    case ModelChooser::Result::Failed:
    default:
        return "failed";
    }
}

// When the session ends, counted from the model chooser's start.
enum class Stage {
    AtOnce,    // before the chooser asks the layer, mostly
    Crossing,  // around its request to the layer (a few milliseconds in)
    Building,  // while GTK makes the real chooser
    OnScreen,  // once the real chooser is shown
};

const char* Name(Stage stage)
{
    switch (stage) {
    case Stage::AtOnce:
        return "at once";
    case Stage::Crossing:
        return "while its request crosses";
    case Stage::Building:
        return "while GTK builds it";
    case Stage::OnScreen:
    default:
        return "with it on the screen";
    }
}

constexpr const char* kTitlePrefix = "Chooser of ";

// The display of the test program, for its whole life: GDK opens the
// display once for the process and keeps it, so a display ended and started
// again (a repeated test) would be one that went away. GTK's settings, recent
// files and caches go to a folder of the program's, and the layer runs as on
// a person's desktop: no test script, no portal, no accessibility bus to wait
// for.
class TestDisplay {
public:
    static TestDisplay& Get()
    {
        static TestDisplay display;
        return display;
    }

    const std::string& Name() const { return mXvfb.Name(); }
    const std::string& Error() const { return mXvfb.Error(); }

    ~TestDisplay()
    {
        std::error_code ec;
        if (!mHome.empty()) stdfs::remove_all(mHome, ec);
    }

private:
    TestDisplay() : mXvfb(Output() + "/xvfb.log")
    {
        if (!mXvfb.Error().empty()) return;
        char pattern[] = "/tmp/vd-desktop-XXXXXX";
        if (const char* home = ::mkdtemp(pattern)) mHome = home;
        std::error_code ec;
        for (const char* folder : {"config", "data", "cache"})
            stdfs::create_directories(mHome + "/" + folder, ec);
        ::setenv("DISPLAY", mXvfb.Name().c_str(), 1);
        ::unsetenv("WAYLAND_DISPLAY");
        ::unsetenv("VONDREL_UI_SCRIPT");
        ::setenv("GTK_USE_PORTAL", "0", 1);
        ::setenv("NO_AT_BRIDGE", "1", 1);
        ::setenv("GSETTINGS_BACKEND", "memory", 1);
        ::setenv("XDG_CONFIG_HOME", (mHome + "/config").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (mHome + "/data").c_str(), 1);
        ::setenv("XDG_CACHE_HOME", (mHome + "/cache").c_str(), 1);
    }

    static std::string Output()
    {
        const std::string output = std::string(VD_BINARY_DIR) + "/tests/platform/ui/gtk/desktop-output";
        std::error_code ec;
        stdfs::create_directories(output, ec);
        return output;
    }

    PrivateXvfb mXvfb;
    std::string mHome;
};

class DesktopLayerEnd : public fscore_test::TempFolderTest {
protected:
    void SetUp() override
    {
        const std::string missing = DisplayToolsMissing();
        if (!missing.empty()) GTEST_SKIP() << "not installed (scripts/setup.sh --tests installs them): " << missing;
        ASSERT_TRUE(TestDisplay::Get().Error().empty()) << TestDisplay::Get().Error();
        TempFolderTest::SetUp();
        fscore_test::Write(P("a.txt"), "a");
        fscore_test::Write(P("b.txt"), "b");
        ASSERT_EQ(::mkdir(P("sub").c_str(), 0700), 0);
    }

    static const std::string& DisplayName() { return TestDisplay::Get().Name(); }

    // A screenshot of the whole display, kept in the output folder.
    static void Screenshot(const std::string& name)
    {
        const std::string path = std::string(VD_BINARY_DIR) + "/tests/platform/ui/gtk/desktop-output/" + name;
        int status = -1;
        const std::string said = testshell::Output(
            "timeout -k 5 60 import -display " + DisplayName() + " -window root '" + path + "' 2>&1", &status);
        EXPECT_EQ(status, 0) << "no screenshot " << path << ": " << said;
    }

    // A person answers the choosers that ended sessions left on the screen;
    // there must be none: the answer would reach a layer that is gone.
    static void AnswerLeftChoosers(Screen& screen)
    {
        const std::vector<Screen::Shown> left = screen.Windows(kTitlePrefix);
        for (const Screen::Shown& shown : left) {
            ADD_FAILURE() << "\"" << shown.title << "\" is still on the screen after its session ended";
            screen.Close(shown.window);
        }
        if (!left.empty()) {
            EXPECT_TRUE(WaitFor([&] { return screen.Windows(kTitlePrefix).empty(); }))
                << "the choosers left on the screen do not close";
        }
    }
};

// The session ends at each stage of a chooser's way to the screen, for the
// open-file dialog (GTK's own dialog) and the folder picker
// (GtkFileChooserNative), round after round (the stages in between are
// timed at random, with a fixed seed).
TEST_F(DesktopLayerEnd, ASessionEndedWhileAChooserIsOpenCancelsItAndLeavesNothingBehind)
{
    Screen screen(DisplayName());
    ASSERT_TRUE(screen.Connected()) << "cannot open " << DisplayName();
    std::mt19937 random(49);
    constexpr int kRounds = 4;
    int count = 0;
    bool shotFiles = false, shotFolder = false;
    for (int round = 0; round < kRounds; ++round) {
        for (const Stage stage : {Stage::AtOnce, Stage::Crossing, Stage::Building, Stage::OnScreen}) {
            for (const bool folder : {false, true}) {
                const std::string title = kTitlePrefix + std::to_string(++count);
                SCOPED_TRACE(title + (folder ? " (folder picker)" : " (open-file dialog)") +
                             ", the session ended " + Name(stage));
                std::unique_ptr<ModelChooser> chooser;
                {
                    desktop::DesktopSession session(desktop::Mode::Choosers);
                    ASSERT_TRUE(session.Active()) << "the layer does not run on " << DisplayName();
                    AnswerLeftChoosers(screen);
                    chooser = std::make_unique<ModelChooser>(folder, title, root_);
                    switch (stage) {
                    case Stage::AtOnce:
                        break;
                    case Stage::Crossing:
                        std::this_thread::sleep_for(std::chrono::microseconds(random() % 20000));
                        break;
                    case Stage::Building:
                        std::this_thread::sleep_for(std::chrono::microseconds(20000 + random() % 130000));
                        break;
                    case Stage::OnScreen:
                        ASSERT_TRUE(WaitFor([&] { return !screen.Windows(title).empty(); }))
                            << "the real chooser does not show";
                        if (!(folder ? shotFolder : shotFiles)) {
                            Screenshot(folder ? "folder-picker.png" : "open-file-dialog.png");
                            (folder ? shotFolder : shotFiles) = true;
                        }
                        break;
                    }
                }  // the session ends
                EXPECT_EQ(Name(chooser->Ending()), std::string("cancelled")) << "the model's dialog";
                EXPECT_TRUE(WaitFor([&] { return screen.Windows(title).empty(); }))
                    << "the real chooser stays on the screen after its session ended";
                chooser.reset();
            }
        }
    }
    // One more session: the person meets no chooser of the ended ones.
    desktop::DesktopSession session(desktop::Mode::Choosers);
    ASSERT_TRUE(session.Active());
    AnswerLeftChoosers(screen);
}

// GTK's own start, once the display has answered, may take long on a busy
// machine (its modules, settings and fonts): a start slower than the
// display's limit still opens the layer, which has a minute for it, and the
// chooser shows.
class DesktopLayerStart : public DesktopLayerEnd {};

TEST_F(DesktopLayerStart, AGtkStartSlowerThanTheDisplaysLimitStillGetsItsWindows)
{
    Screen screen(DisplayName());
    ASSERT_TRUE(screen.Connected()) << "cannot open " << DisplayName();
    static_assert(desktop::kDisplayAnswerLimit + 3s < desktop::kGtkStartLimit);
    std::atomic<int> starts{0};
    desktop::SetGtkStartHookForTesting([&starts] {
        ++starts;
        std::this_thread::sleep_for(desktop::kDisplayAnswerLimit + 3s);
    });
    desktop::DesktopSession session(desktop::Mode::Choosers);
    desktop::SetGtkStartHookForTesting({});
    EXPECT_EQ(starts.load(), 1) << "GTK's start was slowed";
    ASSERT_TRUE(session.Active()) << "the layer gave up on GTK's slow start";
    const std::string title = std::string(kTitlePrefix) + "a slow start";
    ModelChooser chooser(false, title, root_);
    ASSERT_TRUE(WaitFor([&] { return !screen.Windows(title).empty(); })) << "the real chooser does not show";
    screen.Close(screen.Windows(title).front().window);
    EXPECT_EQ(Name(chooser.Ending()), std::string("cancelled")) << "the model's dialog";
}

}  // namespace

// What the GTK libraries keep for the life of the process is not a leak of
// the layer's: the list the desktop tests' programs are given.
extern "C" const char* __lsan_default_options()
{
    return "suppressions=" VD_SOURCE_DIR "/tests/hosts/nm/desktop-leaks.supp:print_suppressions=0";
}
