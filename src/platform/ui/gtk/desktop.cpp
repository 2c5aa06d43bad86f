// The GTK 3 layer over the window model (desktop.h).
//
// Divisions:
//   ---- The layer's thread and queue   (any thread hands work to GTK)
//   ---- Choosers                       (GTK thread: the real dialogs)
//   ---- The user stand-in              (model threads: plays the answers)
//   ---- Drawing                        (GTK thread: display list to cairo)
//   ---- Input                          (GTK thread: events to driver actions)
//   ---- The session
#include "platform/ui/gtk/desktop.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

#include "platform/ui/user.h"

#if VD_HAVE_GTK

#include <gtk/gtk.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "platform/ui/controls.h"
#include "platform/ui/dialog.h"
#include "platform/ui/display_list.h"
#include "platform/ui/driver.h"
#include "platform/ui/file_dialog.h"
#include "platform/ui/gtk/display_watch.h"
#include "platform/ui/window.h"
#include "platform/win32/utf.h"

#endif

namespace plat::ui::desktop {

bool DisplayWanted()
{
    const char* x11 = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    if ((!x11 || !*x11) && (!wayland || !*wayland)) return false;
#if VD_UI_SCRIPT
    const char* script = std::getenv("VONDREL_UI_SCRIPT");
    if (script && *script) return false;
#endif
    return true;
}

namespace {

std::mutex& SharedLock()
{
    static std::mutex lock;
    return lock;
}
int gHolders = 0;                             // guarded by SharedLock()
std::unique_ptr<DesktopSession> gShared;      // guarded by SharedLock()

}  // namespace

SharedDesktop::SharedDesktop(Mode mode)
{
    std::lock_guard lock(SharedLock());
    if (gHolders++ == 0) gShared = std::make_unique<DesktopSession>(mode);
}

SharedDesktop::~SharedDesktop()
{
    std::lock_guard lock(SharedLock());
    if (--gHolders == 0) gShared.reset();
}

#if !VD_HAVE_GTK

DesktopSession::DesktopSession(Mode) {}
DesktopSession::~DesktopSession() = default;

void SetGtkStartHookForTesting(std::function<void()>) {}

TextImage DrawnText(const std::string&, unsigned, unsigned)
{
    return {};
}

std::string FittedText(const std::string& text, int)
{
    return text;
}

#else

namespace {

std::string Utf8(std::u16string_view text)
{
    return plat::Utf16ToUtf8Lenient(text);
}

std::u16string Utf16(const std::string& text)
{
    return plat::Utf8ToUtf16Lenient(text);
}

// ---- The layer's thread and queue

struct ChooserAnswer {
    bool cancelled = true;
    std::vector<std::string> paths;
};
struct ChooserCall;

// Runs just before GTK's own start (SetGtkStartHookForTesting); set while
// no session starts.
std::function<void()> gGtkStartHook;

std::atomic<bool> gGtkOurs{false};  // GTK was initialised by a layer (a later session may run it again)
// Once the display went away, GDK's connection is dead for the rest of the
// process: no later session may run GTK again.
std::atomic<bool> gDisplayGone{false};
// A start that was given up is still inside gtk_init on its thread; no other
// session may enter GTK until it is out.
std::atomic<bool> gOpeningAbandoned{false};

class Layer : public std::enable_shared_from_this<Layer> {
public:
    explicit Layer(Mode mode) : mMode(mode) {}
    ~Layer() = default;
    Layer(const Layer&) = delete;
    Layer& operator=(const Layer&) = delete;

    // Starts the GTK thread and waits until GTK has opened the display: at
    // most kDisplayAnswerLimit for the display to answer, then at most
    // kGtkStartLimit for GTK's start. False when the display cannot be opened
    // or does not answer in time: the thread is then left to end by itself
    // (it holds the layer), and the layer is never used.
    // `ended` runs on the GTK thread once the layer has ended for good (its
    // loop stopped or its display went away): no work posted runs after it.
    bool Start(std::function<void()> ended);

    // Ends the layer (if it runs) and waits for its thread. Not on the GTK
    // thread.
    void Stop();

    // Any thread: `work` runs on the GTK thread in the order posted. False,
    // and `work` is dropped, once the layer has ended.
    [[nodiscard]] bool Post(std::function<void()> work);

    // True until the layer ends.
    bool Running() const
    {
        std::lock_guard lock(mMutex);
        return mState == State::Running;
    }

    Mode GetMode() const { return mMode; }

    // GTK thread: opens a chooser for a model dialog; `done` gets the answer.
    void OpenChooser(bool folder, const std::string& title, const std::string& initial,
                     std::function<void(ChooserAnswer)> done);

    // GTK thread: the top-level windows shown.
    struct Top;

private:
    enum class State { Opening, Answered, Running, Failed, Abandoned, Ended };

    static gboolean Drain(gpointer self);
    void Run();
    static gboolean RefreshTick(gpointer self)
    {
        static_cast<Layer*>(self)->Refresh();
        return G_SOURCE_CONTINUE;
    }
    void Refresh();
    void CloseAll();
    void CloseChoosers();
    static void OnDisplayGone(void* self);

    const Mode mMode;
    std::thread mThread;
    mutable std::mutex mMutex;
    std::condition_variable mStateCv;
    State mState = State::Opening;               // guarded by mMutex
    std::deque<std::function<void()>> mWork;     // guarded by mMutex
    guint mDrainSource = 0;                      // guarded by mMutex: the idle source that runs mWork
    std::function<void()> mEnded;                // set before the thread starts
    bool mDisplayLost = false;                   // GTK thread only
    std::map<HWND, std::unique_ptr<Top>> mTops;  // GTK thread only
    std::string mLastFolder;                     // GTK thread only: the folder chooser's last answer
    std::set<ChooserCall*> mChoosers;            // GTK thread only: the choosers on the screen
};

bool Layer::Start(std::function<void()> ended)
{
    mEnded = std::move(ended);
    mThread = std::thread([self = shared_from_this()] { self->Run(); });
    std::unique_lock lock(mMutex);
    if (!mStateCv.wait_for(lock, kDisplayAnswerLimit, [this] { return mState != State::Opening; }) ||
        !mStateCv.wait_for(lock, kGtkStartLimit, [this] { return mState != State::Answered; })) {
        mState = State::Abandoned;
        gOpeningAbandoned.store(true);
        lock.unlock();
        mThread.detach();
        std::fprintf(stderr, "desktop: the display does not answer; the windows stay headless\n");
        return false;
    }
    if (mState == State::Failed) {
        lock.unlock();
        mThread.join();
        std::fprintf(stderr, "desktop: the display cannot be opened; the windows stay headless\n");
        return false;
    }
    return true;
}

void Layer::Stop()
{
    (void)Post([] { gtk_main_quit(); });
    if (mThread.joinable()) mThread.join();
}

bool Layer::Post(std::function<void()> work)
{
    std::lock_guard lock(mMutex);
    if (mState != State::Running) return false;
    mWork.push_back(std::move(work));
    // The source holds no reference: the GTK thread removes it before the
    // layer can go (Run's end), and it never runs after that.
    if (mDrainSource == 0) mDrainSource = g_idle_add(&Layer::Drain, this);
    return true;
}

gboolean Layer::Drain(gpointer self)
{
    auto* layer = static_cast<Layer*>(self);
    std::deque<std::function<void()>> work;
    {
        std::lock_guard lock(layer->mMutex);
        work.swap(layer->mWork);
        layer->mDrainSource = 0;
    }
    for (auto& fn : work)
        fn();
    return G_SOURCE_REMOVE;
}

void Layer::Run()
{
    // X11 first where both are there: the layer survives the end of an X
    // display (WatchDisplay), while GDK's Wayland backend ends the process.
    // Once for the process: GDK copies the list at each call and loses the
    // copy before.
    static std::once_flag backends;
    std::call_once(backends, [] { gdk_set_allowed_backends("x11,*"); });
    AskDisplay();
    {
        std::lock_guard lock(mMutex);
        if (mState == State::Abandoned) {
            gOpeningAbandoned.store(false);
            return;
        }
        mState = State::Answered;
    }
    mStateCv.notify_all();
    if (gGtkStartHook) gGtkStartHook();
    const bool ok = gtk_init_check(nullptr, nullptr);
    {
        std::lock_guard lock(mMutex);
        if (mState == State::Abandoned) {
            // The start went on headless long ago; GTK stays unused.
            gOpeningAbandoned.store(false);
            return;
        }
        mState = ok ? State::Running : State::Failed;
    }
    mStateCv.notify_all();
    if (!ok) return;
    gGtkOurs.store(true);
    (void)WatchDisplay(gdk_display_get_default(), &Layer::OnDisplayGone, this);
    guint timer = 0;
    if (mMode == Mode::Windows) timer = g_timeout_add(100, &Layer::RefreshTick, this);
    gtk_main();
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard lock(mMutex);
        mState = State::Ended;
        if (mDrainSource != 0) g_source_remove(mDrainSource);
        mDrainSource = 0;
        dropped.swap(mWork);
    }
    if (timer) g_source_remove(timer);
    if (mDisplayLost) {
        // Nothing may talk to the dead connection: the windows are left as
        // they are (GTK keeps them), their records go.
        for (auto& [handle, top] : mTops)
            (void)top.release();
        mTops.clear();
    } else {
        CloseAll();
        CloseChoosers();  // their model dialogs are cancelled (mEnded)
        // GTK's loop, which sends the X server what was asked of it, runs
        // no more: without this the closed windows would stay on the screen.
        gdk_display_flush(gdk_display_get_default());
    }
    mChoosers.clear();
    if (mEnded) mEnded();
}

// The display went away (display_watch.h): the layer ends alone; nothing
// talks to the connection any more.
void Layer::OnDisplayGone(void* self)
{
    auto* layer = static_cast<Layer*>(self);
    if (layer->mDisplayLost) return;
    layer->mDisplayLost = true;
    gDisplayGone.store(true);
    std::fprintf(stderr, "desktop: the display went away; the windows stay headless\n");
    gtk_main_quit();
}

std::mutex gLayerLock;
std::shared_ptr<Layer> gLayer;  // guarded by gLayerLock: the session's layer while it lives

std::shared_ptr<Layer> CurrentLayer()
{
    std::lock_guard lock(gLayerLock);
    return gLayer;
}

// ---- Choosers

// Where only the desktop's portal can show the user's files (a sandbox),
// GtkFileChooserNative must be used even for the upload chooser, which then
// picks files only: the portal cannot pick files and folders at once.
bool PortalRequired()
{
    const char* portal = std::getenv("GTK_USE_PORTAL");
    return (portal && std::string(portal) == "1") || ::access("/.flatpak-info", F_OK) == 0;
}

// The upload chooser's "Select": takes what is selected (or typed), files and
// folders alike, as it stands. GTK_RESPONSE_ACCEPT is GTK's own step first
// (Enter in the location bar: a folder is entered, a file is taken).
constexpr int kSelectResponse = 1;

bool IsFolder(const std::string& path)
{
    struct stat st {};
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

ChooserAnswer FilesOf(GtkFileChooser* chooser)
{
    ChooserAnswer answer;
    answer.cancelled = false;
    GSList* files = gtk_file_chooser_get_files(chooser);
    for (GSList* item = files; item; item = item->next) {
        if (char* path = g_file_get_path(G_FILE(item->data))) {
            answer.paths.emplace_back(path);
            g_free(path);
        }
    }
    g_slist_free_full(files, g_object_unref);
    return answer;
}

// A chooser on the screen (GTK thread): the layer closes those still open
// when it ends.
struct ChooserCall {
    std::function<void(ChooserAnswer)> done;
    std::set<ChooserCall*>* open;  // the layer's
    GObject* chooser = nullptr;    // a GtkFileChooserNative, or the dialog (then `native` is false)
    bool native = false;

    // Answered: no longer open.
    void Close() { open->erase(this); }
};

void OnNativeResponse(GtkNativeDialog* dialog, gint response, gpointer data)
{
    std::unique_ptr<ChooserCall> call(static_cast<ChooserCall*>(data));
    call->Close();
    ChooserAnswer answer;
    if (response == GTK_RESPONSE_ACCEPT) answer = FilesOf(GTK_FILE_CHOOSER(dialog));
    g_object_unref(dialog);
    call->done(std::move(answer));
}

// The picks that do not exist: a name mistyped into the location bar, or a
// completion the person did not mean ("~/many/" completed to "~/many/m").
std::vector<std::string> Missing(const ChooserAnswer& answer)
{
    std::vector<std::string> missing;
    for (const std::string& path : answer.paths) {
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) missing.push_back(path);
    }
    return missing;
}

// Tells the person, over the chooser, which picks were not found; the
// chooser stays open for another try (the message goes with it).
void SayNotFound(GtkWindow* chooser, const std::vector<std::string>& missing)
{
    std::string names;
    for (const std::string& path : missing)
        names += path + "\n";
    GtkWidget* message =
        gtk_message_dialog_new(chooser, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                               GTK_MESSAGE_WARNING, GTK_BUTTONS_OK, "%sFile not found.\nCheck the file name and try again.",
                               names.c_str());
    gtk_window_set_title(GTK_WINDOW(message), gtk_window_get_title(chooser));
    g_signal_connect(message, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
    gtk_window_present(GTK_WINDOW(message));
}

// The upload chooser's answer. Select with nothing chosen does nothing, as
// GTK's own Open does; a pick that does not exist keeps the chooser open and
// says so (GTK's own dialog would hand it on, to be refused by the program
// after the dialog is gone).
void OnDialogResponse(GtkDialog* dialog, gint response, gpointer data)
{
    ChooserAnswer answer;
    if (response == kSelectResponse || response == GTK_RESPONSE_ACCEPT) {
        answer = FilesOf(GTK_FILE_CHOOSER(dialog));
        if (answer.paths.empty()) return;
        if (const std::vector<std::string> missing = Missing(answer); !missing.empty()) {
            SayNotFound(GTK_WINDOW(dialog), missing);
            return;
        }
    }
    std::unique_ptr<ChooserCall> call(static_cast<ChooserCall*>(data));
    call->Close();
    gtk_widget_destroy(GTK_WIDGET(dialog));
    call->done(std::move(answer));
}

void OnFileActivated(GtkFileChooser* chooser, gpointer)
{
    gtk_dialog_response(GTK_DIALOG(chooser), kSelectResponse);
}

// Enter in the location bar takes GTK's own step, as everywhere in GTK: a
// typed folder is entered, a typed file is taken, on the whole text shown
// (a completion's selected end too). Without this the entry would activate
// the default button, "Select", and a typed folder (~/Documents/, which the
// completion offers) would be taken whole.
void OnLocationActivate(GtkEntry* entry, gpointer dialog)
{
    g_signal_stop_emission_by_name(entry, "activate");
    gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
}

// The location bar is made when it is first shown (Ctrl+L, or typing a
// path); it is found when it takes the keyboard.
void OnFocusChange(GtkWindow* dialog, GtkWidget* focus, gpointer)
{
    if (!focus || !GTK_IS_ENTRY(focus) || std::strcmp(G_OBJECT_TYPE_NAME(focus), "GtkFileChooserEntry") != 0) return;
    if (g_object_get_data(G_OBJECT(focus), "vd-location")) return;
    g_object_set_data(G_OBJECT(focus), "vd-location", GINT_TO_POINTER(1));
    g_signal_connect(focus, "activate", G_CALLBACK(OnLocationActivate), dialog);
}

// GTK selects the first item of each folder it shows in an open-file
// chooser; here one press of Select would then take it (a whole folder, or a
// program of the folder the chooser opened in). Nothing is selected until the
// person selects: a selection made without an event of the person's (the
// folder finished loading) is undone.
void OnSelectionChanged(GtkFileChooser* chooser, gpointer)
{
    if (GdkEvent* event = gtk_get_current_event()) {
        gdk_event_free(event);
        return;
    }
    GSList* files = gtk_file_chooser_get_files(chooser);
    const bool some = files != nullptr;
    g_slist_free_full(files, g_object_unref);
    if (some) gtk_file_chooser_unselect_all(chooser);
}

void Layer::OpenChooser(bool folder, const std::string& title, const std::string& initial,
                        std::function<void(ChooserAnswer)> done)
{
    // The folder picker opens where the last one chose; the model's folder
    // otherwise (the upload chooser's last folder, or the user's home).
    const std::string start = folder && IsFolder(mLastFolder) ? mLastFolder : initial;
    if (folder) {
        done = [this, done = std::move(done)](ChooserAnswer answer) {
            if (!answer.cancelled && !answer.paths.empty()) mLastFolder = answer.paths.front();
            done(std::move(answer));
        };
    }
    auto* call = new ChooserCall{std::move(done), &mChoosers};
    mChoosers.insert(call);
    if (folder || PortalRequired()) {
        GtkFileChooserNative* native = gtk_file_chooser_native_new(
            title.c_str(), nullptr, folder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN,
            folder ? "_Select" : "_Open", "_Cancel");
        gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(native), !folder);
        gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(native), true);
        if (IsFolder(start)) (void)gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(native), start.c_str());
        gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), true);
        g_signal_connect(native, "response", G_CALLBACK(OnNativeResponse), call);
        call->chooser = G_OBJECT(native);
        call->native = true;
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
        return;
    }
    // GTK's own dialog: its "Select" takes what is selected, files and
    // folders alike (or the path typed into its location bar); "Open" would
    // enter a selected folder instead.
    GtkWidget* dialog = gtk_file_chooser_dialog_new(title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_OPEN, "_Cancel",
                                                    GTK_RESPONSE_CANCEL, "_Select", kSelectResponse, nullptr);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), true);
    gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(dialog), true);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), kSelectResponse);
    if (IsFolder(start)) (void)gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), start.c_str());
    g_signal_connect(dialog, "response", G_CALLBACK(OnDialogResponse), call);
    g_signal_connect(dialog, "file-activated", G_CALLBACK(OnFileActivated), nullptr);
    g_signal_connect(dialog, "selection-changed", G_CALLBACK(OnSelectionChanged), nullptr);
    g_signal_connect(dialog, "set-focus", G_CALLBACK(OnFocusChange), nullptr);
    call->chooser = G_OBJECT(dialog);
    gtk_window_present(GTK_WINDOW(dialog));
}

// The choosers still open when the layer ends go unanswered.
void Layer::CloseChoosers()
{
    for (ChooserCall* call : std::set<ChooserCall*>(mChoosers)) {
        g_signal_handlers_disconnect_by_data(call->chooser, call);
        if (call->native) {
            gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(call->chooser));
            g_object_unref(call->chooser);
        } else {
            gtk_widget_destroy(GTK_WIDGET(call->chooser));
        }
        delete call;
    }
    mChoosers.clear();
}

// ---- The user stand-in

void CancelDialog(HWND dialog)
{
    SendMessage(dialog, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), ToLParam(GetDlgItem(dialog, IDCANCEL)));
}

std::string PlainFolder(std::string path)
{
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

// Plays the chosen paths into the model's open-file dialog: for each folder
// of them, show it, select its items and press "Add" (the upload chooser's
// list) or else "Open"; at the end "OK" when the dialog has one. What the
// dialog does not show (hidden, gone, not UTF-8) is noted as left out, for
// the dialog's caller to report. False when nothing could be chosen.
bool PlayFiles(HWND dialog, const std::vector<std::string>& paths)
{
    std::vector<std::pair<std::string, std::vector<std::string>>> groups;
    for (const std::string& path : paths) {
        const size_t slash = path.find_last_of('/');
        if (slash == std::string::npos || slash + 1 == path.size()) continue;
        const std::string folder = slash == 0 ? "/" : path.substr(0, slash);
        auto group = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == folder; });
        if (group == groups.end()) group = groups.insert(groups.end(), {folder, {}});
        group->second.push_back(path.substr(slash + 1));
    }
    HWND box = GetDlgItem(dialog, cmb2);
    HWND view = GetDlgItem(GetDlgItem(dialog, lst2), kFileViewId);
    bool chosen = false;
    for (const auto& [folder, names] : groups) {
        const std::string prefix = folder == "/" ? folder : folder + "/";
        if (!driver::Type(box, Utf16(folder)) || !driver::PressKey(box, VK_RETURN) ||
            Utf8(GetWindowText(box)) != PlainFolder(folder)) {
            for (const std::string& name : names)
                NoteLeftOutPick(prefix + name);
            continue;
        }
        const std::vector<std::u16string> items = driver::Items(view);
        std::vector<int> indexes;
        for (const std::string& name : names) {
            auto found = plat::IsStandardUtf8(name) ? std::find(items.begin(), items.end(), Utf16(name)) : items.end();
            if (found == items.end())
                NoteLeftOutPick(prefix + name);  // hidden, gone, or not UTF-8
            else
                indexes.push_back(static_cast<int>(found - items.begin()));
        }
        if (indexes.empty() || !driver::Select(view, indexes)) continue;
        HWND add = driver::FindControl(dialog, u"Add");
        if (add != kNoWindow && driver::Click(add)) {
            chosen = true;
            continue;
        }
        if (driver::Click(GetDlgItem(dialog, IDOK))) chosen = true;
        if (!IsModalDialogRunning(dialog)) return true;
    }
    if (!chosen) return false;
    if (HWND ok = driver::FindControl(dialog, u"OK"); ok != kNoWindow) (void)driver::Click(ok);
    return true;
}

class DesktopUser : public User, public std::enable_shared_from_this<DesktopUser> {
public:
    explicit DesktopUser(Mode mode) : mMode(mode) {}

    bool Act(HWND window, ModalKind kind) override
    {
        switch (kind) {
        case ModalKind::FileDialog:
        case ModalKind::FolderPicker:
            return ActOnChooser(window, kind == ModalKind::FolderPicker);
        case ModalKind::MessageBox:
        case ModalKind::Dialog:
        default: {
            // On the screen, a person answers. A window shown to the person
            // keeps waiting for one after the display went away (a question
            // is not answered in the person's place); later ones are
            // answered as without a display.
            std::lock_guard lock(mMutex);
            std::erase_if(mShown, [](HWND shown) { return !IsWindow(shown); });
            if (mMode == Mode::Windows) {
                if (mShown.count(window)) return false;
                std::shared_ptr<Layer> layer = CurrentLayer();
                if (layer && layer->Running()) {
                    mShown.insert(window);
                    return false;
                }
            }
        }
            return DefaultUser().Act(window, kind);
        }
    }

    // Any thread: the answer of a chooser; the dialog's thread plays it.
    void Deliver(HWND dialog, ChooserAnswer answer)
    {
        {
            std::lock_guard lock(mMutex);
            auto found = mCalls.find(dialog);
            if (found == mCalls.end()) return;
            found->second = std::move(answer);
        }
        // Wakes the dialog's modal loop, which asks this stand-in again.
        if (!PostMessage(dialog, WM_NULL)) {
            std::lock_guard lock(mMutex);
            mCalls.erase(dialog);
        }
    }

    // GTK thread, once the layer has ended: the choosers still open on the
    // screen will never answer; their dialogs are cancelled.
    void LayerEnded()
    {
        std::vector<HWND> open;
        {
            std::lock_guard lock(mMutex);
            for (const auto& [dialog, answer] : mCalls)
                if (!answer) open.push_back(dialog);
        }
        for (HWND dialog : open)
            Deliver(dialog, ChooserAnswer{});
    }

private:
    bool ActOnChooser(HWND dialog, bool folder)
    {
        std::optional<ChooserAnswer> answer;
        {
            std::lock_guard lock(mMutex);
            auto found = mCalls.find(dialog);
            if (found != mCalls.end()) {
                if (!found->second) return false;  // the person is still choosing
                answer = std::move(found->second);
                mCalls.erase(found);
            }
        }
        if (!answer) {
            // The layer is held for the call: a session that ends meanwhile
            // stops it, and the post below is refused rather than lost.
            std::shared_ptr<Layer> layer = CurrentLayer();
            const std::string title = Utf8(GetWindowText(dialog));
            const std::string initial = Utf8(GetWindowText(GetDlgItem(dialog, folder ? edt1 : cmb2)));
            {
                std::lock_guard lock(mMutex);
                std::erase_if(mCalls, [](const auto& call) { return !IsWindow(call.first); });
                mCalls.emplace(dialog, std::nullopt);
            }
            std::weak_ptr<DesktopUser> self = weak_from_this();
            Layer* gtk = layer.get();
            const bool posted = layer && layer->Post([gtk, self, dialog, folder, title, initial] {
                gtk->OpenChooser(folder, title, initial, [self, dialog](ChooserAnswer a) {
                    if (std::shared_ptr<DesktopUser> user = self.lock()) user->Deliver(dialog, std::move(a));
                });
            });
            if (posted) return false;
            {
                std::lock_guard lock(mMutex);
                mCalls.erase(dialog);
            }
            CancelDialog(dialog);
            return true;
        }
        if (answer->cancelled || answer->paths.empty()) {
            CancelDialog(dialog);
        } else if (folder) {
            if (!driver::Type(GetDlgItem(dialog, edt1), Utf16(answer->paths.front())) ||
                !driver::Click(GetDlgItem(dialog, IDOK)) || IsModalDialogRunning(dialog)) {
                NoteLeftOutPick(answer->paths.front());
                CancelDialog(dialog);
            }
        } else if (!PlayFiles(dialog, answer->paths)) {
            CancelDialog(dialog);
        }
        return true;
    }

    const Mode mMode;
    std::mutex mMutex;
    std::map<HWND, std::optional<ChooserAnswer>> mCalls;  // choosers open on the screen
    std::set<HWND> mShown;                                // windows left to the person
};

// ---- Drawing

constexpr int kMenuBarHeight = 20;
constexpr int kScrollBar = 17;
constexpr int kLineHeight = 13;  // list box lines of 8-point fonts (window.h)
constexpr int kListViewHeader = 20;
constexpr int kListViewRow = 17;
constexpr UINT kStaticIcon = 0x3;  // a static showing an icon (the message boxes')

struct Layer::Top {
    HWND window{};
    GtkWidget* gtkWindow = nullptr;
    GtkWidget* area = nullptr;
    std::vector<DisplayItem> items;  // the window, then its visible descendants
    std::string text;                // the items as text: a change repaints
    POINT origin;                    // the screen point of the area's (0, 0)
    int width = 0, height = 0;       // the area's size asked for
    int menuHeight = 0;
    bool modelMinimised = false;
    std::vector<std::pair<std::string, RECT>> menuTitles;  // labels of the bar and where they are
    int anchor = -1;                                        // a list's line clicked last (shift-click ranges)
    struct Drag {
        HWND window{};
        bool vertical = true;
        int grab = 0;  // where the thumb was taken, from its start
    };
    std::optional<Drag> drag;  // a scroll bar's thumb being dragged
};

void SetColor(cairo_t* cr, COLORREF color)
{
    cairo_set_source_rgb(cr, (color & 0xFF) / 255.0, ((color >> 8) & 0xFF) / 255.0, ((color >> 16) & 0xFF) / 255.0);
}

void FillBox(cairo_t* cr, const RECT& r, COLORREF color)
{
    SetColor(cr, color);
    cairo_rectangle(cr, r.left, r.top, r.Width(), r.Height());
    cairo_fill(cr);
}

void Frame(cairo_t* cr, const RECT& r, COLORREF color)
{
    SetColor(cr, color);
    cairo_set_line_width(cr, 1);
    cairo_rectangle(cr, r.left + 0.5, r.top + 0.5, r.Width() - 1, r.Height() - 1);
    cairo_stroke(cr);
}

// Every text is drawn in one font, the same wherever the layer runs: whole
// pixel advances, grey antialiasing, full hinting (so a text looks the same
// on every screen, and a test can find it by its pixels: DrawnText).
void UseFont(cairo_t* cr, bool bold = false)
{
    cairo_select_font_face(cr, "Sans", CAIRO_FONT_SLANT_NORMAL, bold ? CAIRO_FONT_WEIGHT_BOLD : CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr, 11);
    cairo_font_options_t* options = cairo_font_options_create();
    cairo_font_options_set_antialias(options, CAIRO_ANTIALIAS_GRAY);
    cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_FULL);
    cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_ON);
    cairo_set_font_options(cr, options);
    cairo_font_options_destroy(options);
}

void Text(cairo_t* cr, const std::string& text, double x, double y, COLORREF color, bool bold = false)
{
    SetColor(cr, color);
    UseFont(cr, bold);
    cairo_move_to(cr, x, y + 10);  // y is the top of a 13-pixel line
    cairo_show_text(cr, text.c_str());
}

double TextWidthOf(cairo_t* cr, const std::string& text)
{
    UseFont(cr);
    cairo_text_extents_t extents;
    cairo_text_extents(cr, text.c_str(), &extents);
    return extents.x_advance;
}

std::string Label(std::u16string_view text)
{
    std::u16string plain;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == u'&' && i + 1 < text.size()) ++i;
        plain += text[i];
    }
    return Utf8(plain);
}

// A line shortened at its end to `width` pixels as cairo draws it, with a
// pixel at either side of its advance (DrawnText's measure).
std::string FitLine(cairo_t* cr, const std::string& line, int width)
{
    const auto measure = [cr](std::u16string_view text) {
        return static_cast<int>(std::ceil(TextWidthOf(cr, Utf8(text)))) + 2;
    };
    return Utf8(EllipsizeEnd(Utf16(line), width, measure));
}

RECT Offset(RECT r, POINT origin)
{
    return RECT{r.left - origin.x, r.top - origin.y, r.right - origin.x, r.bottom - origin.y};
}

RECT Intersect(const RECT& a, const RECT& b)
{
    RECT r{std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right), std::min(a.bottom, b.bottom)};
    if (r.right < r.left) r.right = r.left;
    if (r.bottom < r.top) r.bottom = r.top;
    return r;
}

bool Contains(const RECT& r, int x, int y)
{
    return x >= r.left && x < r.right && y >= r.top && y < r.bottom;
}

bool ClassIs(const DisplayItem& item, std::u16string_view name)
{
    if (item.className.size() != name.size()) return false;
    for (size_t i = 0; i < name.size(); ++i) {
        char16_t a = item.className[i], b = name[i];
        if (a >= u'A' && a <= u'Z') a = static_cast<char16_t>(a - u'A' + u'a');
        if (b >= u'A' && b <= u'Z') b = static_cast<char16_t>(b - u'A' + u'a');
        if (a != b) return false;
    }
    return true;
}

// Where each tab's label is (screen coordinates).
std::vector<RECT> TabRects(cairo_t* cr, const DisplayItem& tab)
{
    std::vector<RECT> rects;
    int x = tab.rect.left + 2;
    for (const std::u16string& label : tab.items) {
        const int width = static_cast<int>(TextWidthOf(cr, Label(label))) + 16;
        rects.push_back(RECT{x, tab.rect.top + 2, x + width, tab.rect.top + kTabRowHeight});
        x += width;
    }
    return rects;
}

// A scroll bar's strip, its arrows and its thumb (screen coordinates).
struct BarGeometry {
    RECT strip, up, down, thumb;  // up and down: the left and right arrows of a horizontal bar
    int track = 0, size = 0;      // the length the thumb moves along, the thumb's length
    bool vertical = true;
};
BarGeometry BarOf(const DisplayItem& item, bool vertical)
{
    BarGeometry g;
    g.vertical = vertical;
    const SCROLLINFO& info = vertical ? *item.vscroll : *item.hscroll;
    const RECT& c = item.client;
    if (vertical) {
        g.strip = RECT{c.right, c.top, c.right + kScrollBar, c.bottom};
        g.up = RECT{g.strip.left, g.strip.top, g.strip.right, g.strip.top + kScrollBar};
        g.down = RECT{g.strip.left, g.strip.bottom - kScrollBar, g.strip.right, g.strip.bottom};
    } else {
        g.strip = RECT{c.left, c.bottom, c.right, c.bottom + kScrollBar};
        g.up = RECT{g.strip.left, g.strip.top, g.strip.left + kScrollBar, g.strip.bottom};
        g.down = RECT{g.strip.right - kScrollBar, g.strip.top, g.strip.right, g.strip.bottom};
    }
    g.track = std::max(0, (vertical ? g.strip.Height() : g.strip.Width()) - 2 * kScrollBar);
    const int range = std::max(1, info.nMax - info.nMin + 1);
    const int page = std::clamp(static_cast<int>(info.nPage), 1, range);
    g.size = std::min(g.track, std::max(8, static_cast<int>(static_cast<int64_t>(g.track) * page / range)));
    const int start = range > page ? static_cast<int>(static_cast<int64_t>(g.track - g.size) * (info.nPos - info.nMin) /
                                                      (range - page))
                                   : 0;
    if (vertical) {
        const int top = g.up.bottom + start;
        g.thumb = RECT{g.strip.left + 2, top, g.strip.right - 2, std::min(top + g.size, g.down.top)};
    } else {
        const int left = g.up.right + start;
        g.thumb = RECT{left, g.strip.top + 2, std::min(left + g.size, g.down.left), g.strip.bottom - 2};
    }
    return g;
}

bool Scrolls(const std::optional<SCROLLINFO>& bar)
{
    return bar && bar->nMax > bar->nMin && static_cast<int>(bar->nPage) <= bar->nMax - bar->nMin;
}

void DrawScrollBars(cairo_t* cr, const DisplayItem& item, POINT origin)
{
    for (const bool vertical : {true, false}) {
        const std::optional<SCROLLINFO>& bar = vertical ? item.vscroll : item.hscroll;
        if (!bar) continue;
        const BarGeometry g = BarOf(item, vertical);
        FillBox(cr, Offset(g.strip, origin), RGB(230, 230, 230));
        FillBox(cr, Offset(g.up, origin), RGB(205, 205, 205));
        FillBox(cr, Offset(g.down, origin), RGB(205, 205, 205));
        if (Scrolls(bar)) FillBox(cr, Offset(g.thumb, origin), RGB(160, 160, 160));
    }
}

// How far a list box's lines are drawn to the left: the model's scroll
// position, measured in its own text widths, mapped onto the widths drawn
// here, so that the end of its scroll range shows the end of the widest line.
int ListShift(cairo_t* cr, const DisplayItem& item)
{
    if (!Scrolls(item.hscroll)) return 0;
    const SCROLLINFO& bar = *item.hscroll;
    const int highest = bar.nMax - (static_cast<int>(bar.nPage) - 1);
    double widest = 0;
    for (const std::u16string& line : item.items)
        widest = std::max(widest, TextWidthOf(cr, Utf8(line)));
    const int drawnEnd = std::max(0, static_cast<int>(std::ceil(widest)) + 6 - item.client.Width());
    if (highest <= bar.nMin) return 0;
    return static_cast<int>(static_cast<int64_t>(bar.nPos - bar.nMin) * drawnEnd / (highest - bar.nMin));
}

void DrawPaintOps(cairo_t* cr, const DisplayItem& item, POINT origin)
{
    const POINT base{item.client.left - origin.x, item.client.top - origin.y};
    for (const PaintOp& op : item.paint) {
        const RECT r{op.rect.left + base.x, op.rect.top + base.y, op.rect.right + base.x, op.rect.bottom + base.y};
        switch (op.kind) {
        case PaintOp::Fill:
            FillBox(cr, r, op.color);
            break;
        case PaintOp::Line:
            SetColor(cr, op.color);
            cairo_set_line_width(cr, 1);
            cairo_move_to(cr, r.left, r.top + 0.5);
            cairo_line_to(cr, r.right, r.bottom + 0.5);
            cairo_stroke(cr);
            break;
        case PaintOp::Text:
            Text(cr, Utf8(op.text), r.left, r.top, op.color);
            break;
        }
    }
}

void DrawItem(cairo_t* cr, const DisplayItem& item, POINT origin)
{
    const RECT box = Offset(item.rect, origin);
    const COLORREF face = GetSysColor(COLOR_BTNFACE);
    const COLORREF ink = item.enabled ? RGB(0, 0, 0) : RGB(150, 150, 150);
    if (ClassIs(item, u"Button")) {
        const UINT type = item.style & BS_TYPEMASK;
        if (type == BS_CHECKBOX || type == BS_AUTOCHECKBOX) {
            const RECT tick{box.left, box.top + (box.Height() - 13) / 2, box.left + 13, box.top + (box.Height() + 13) / 2};
            FillBox(cr, tick, RGB(255, 255, 255));
            Frame(cr, tick, RGB(100, 100, 100));
            if (item.checked) Text(cr, "\u2713", tick.left + 1, tick.top, ink);
            Text(cr, Label(item.text), box.left + 18, box.top + (box.Height() - 13) / 2, ink);
            return;
        }
        FillBox(cr, box, RGB(225, 225, 225));
        Frame(cr, box, type == BS_DEFPUSHBUTTON ? GetSysColor(COLOR_HIGHLIGHT) : RGB(173, 173, 173));
        const std::string label = Label(item.text);
        Text(cr, label, box.left + (box.Width() - TextWidthOf(cr, label)) / 2, box.top + (box.Height() - 13) / 2, ink);
        return;
    }
    if (ClassIs(item, u"Static")) {
        const UINT type = item.style & 0x1F;
        if (type == SS_ETCHEDHORZ) {
            FillBox(cr, RECT{box.left, box.top, box.right, box.top + 1}, RGB(160, 160, 160));
            FillBox(cr, RECT{box.left, box.top + 1, box.right, box.top + 2}, RGB(255, 255, 255));
        } else if (type == kStaticIcon) {
            // A message box's icon, named by its text.
            const std::string name = Utf8(item.text);
            const double size = std::min(box.Width(), box.Height()) - 2;
            const double cx = box.left + size / 2 + 1, cy = box.top + size / 2 + 1;
            if (name == "Exclamation") {
                cairo_move_to(cr, cx, box.top + 1);
                cairo_line_to(cr, box.left + 1 + size, box.top + 1 + size);
                cairo_line_to(cr, box.left + 1, box.top + 1 + size);
                cairo_close_path(cr);
                cairo_set_source_rgb(cr, 0.98, 0.80, 0.10);
            } else {
                cairo_arc(cr, cx, cy, size / 2, 0, 2 * G_PI);
                if (name == "Error")
                    cairo_set_source_rgb(cr, 0.85, 0.15, 0.15);
                else
                    cairo_set_source_rgb(cr, 0.15, 0.45, 0.85);
            }
            cairo_fill(cr);
            const char* mark = name == "Exclamation" ? "!" : name == "Error" ? "x" : name == "Question" ? "?" : "i";
            Text(cr, mark, cx - 3, cy - 5, name == "Exclamation" ? RGB(0, 0, 0) : RGB(255, 255, 255), true);
        } else if (type == SS_BITMAP) {
            cairo_pattern_t* gradient = cairo_pattern_create_linear(box.left, box.top, box.right, box.bottom);
            cairo_pattern_add_color_stop_rgb(gradient, 0, 0.10, 0.25, 0.50);
            cairo_pattern_add_color_stop_rgb(gradient, 1, 0.35, 0.60, 0.85);
            cairo_set_source(cr, gradient);
            cairo_rectangle(cr, box.left, box.top, box.Width(), box.Height());
            cairo_fill(cr);
            cairo_pattern_destroy(gradient);
            Text(cr, "Vondrel Web Assistant", box.left + 20, box.top + box.Height() / 2 - 6, RGB(255, 255, 255), true);
        } else if (item.style & SS_ENDELLIPSIS) {
            Text(cr, FitLine(cr, Label(item.text), box.Width()), box.left, box.top, ink);
        } else {
            Text(cr, Label(item.text), box.left, box.top, ink);
        }
        return;
    }
    if (ClassIs(item, u"Edit") || ClassIs(item, u"ComboBox")) {
        FillBox(cr, box, RGB(255, 255, 255));
        Frame(cr, box, RGB(122, 122, 122));
        Text(cr, Utf8(item.text), box.left + 3, box.top + (box.Height() - 13) / 2, ink);
        return;
    }
    if (ClassIs(item, u"msctls_progress32")) {
        FillBox(cr, box, RGB(230, 230, 230));
        const int range = std::max(1, item.rangeMax - item.rangeMin);
        const int filled = (box.Width() - 2) * std::clamp(item.position - item.rangeMin, 0, range) / range;
        FillBox(cr, RECT{box.left + 1, box.top + 1, box.left + 1 + filled, box.bottom - 1}, RGB(6, 176, 37));
        Frame(cr, box, RGB(188, 188, 188));
        return;
    }
    if (ClassIs(item, u"SysTabControl32")) {
        const RECT page{box.left, box.top + kTabRowHeight, box.right, box.bottom};
        FillBox(cr, page, face);
        Frame(cr, page, RGB(173, 173, 173));
        std::vector<RECT> tabs = TabRects(cr, item);
        for (size_t i = 0; i < tabs.size(); ++i) {
            const bool current = !item.selected.empty() && item.selected.front() == static_cast<int>(i);
            RECT tab = Offset(tabs[i], origin);
            if (current) tab.top -= 2;
            FillBox(cr, RECT{tab.left, tab.top, tab.right, tab.bottom + (current ? 1 : 0)},
                    current ? RGB(255, 255, 255) : RGB(235, 235, 235));
            Frame(cr, tab, RGB(173, 173, 173));
            Text(cr, Label(item.items[i]), tab.left + 8, tab.top + 4, ink);
        }
        return;
    }
    if (ClassIs(item, u"ListBox") || ClassIs(item, u"SysListView32")) {
        const bool view = ClassIs(item, u"SysListView32");
        FillBox(cr, box, RGB(255, 255, 255));
        Frame(cr, box, RGB(130, 135, 144));
        const RECT client = Offset(item.client, origin);
        cairo_save(cr);
        cairo_rectangle(cr, client.left, client.top, client.Width(), client.Height());
        cairo_clip(cr);
        int y = client.top;
        if (view && !item.columns.empty()) {
            FillBox(cr, RECT{client.left, y, client.right, y + kListViewHeader}, RGB(240, 240, 240));
            Text(cr, Utf8(item.columns.front()), client.left + 6, y + 3, RGB(0, 0, 0));
            y += kListViewHeader;
        }
        const int row = view ? kListViewRow : kLineHeight;
        const int shift = view ? 0 : ListShift(cr, item);
        for (size_t i = view ? 0 : static_cast<size_t>(std::max(0, item.topIndex)); i < item.items.size(); ++i) {
            if (y >= client.bottom) break;
            const bool selected = std::find(item.selected.begin(), item.selected.end(), static_cast<int>(i)) !=
                                  item.selected.end();
            if (selected) FillBox(cr, RECT{client.left, y, client.right, y + row}, GetSysColor(COLOR_HIGHLIGHT));
            Text(cr, Utf8(item.items[i]), client.left + 3 - shift, y + (row - 13) / 2,
                 selected ? RGB(255, 255, 255) : ink);
            y += row;
        }
        cairo_restore(cr);
        DrawScrollBars(cr, item, origin);
        return;
    }
    // Dialogs, the program's own classes: their face, then what they painted.
    if (item.depth > 0) FillBox(cr, box, face);
    if (item.depth > 0 && item.client != item.rect) Frame(cr, box, RGB(160, 160, 160));
    DrawPaintOps(cr, item, origin);
    DrawScrollBars(cr, item, origin);
}

gboolean OnDraw(GtkWidget*, cairo_t* cr, gpointer data)
{
    auto* top = static_cast<Layer::Top*>(data);
    SetColor(cr, GetSysColor(COLOR_BTNFACE));
    cairo_paint(cr);
    if (top->items.empty()) return TRUE;
    const DisplayItem& window = top->items.front();
    if (top->menuHeight > 0) {
        FillBox(cr, RECT{0, 0, top->width, top->menuHeight}, RGB(255, 255, 255));
        for (const auto& [label, rect] : top->menuTitles)
            Text(cr, label, rect.left + 8, rect.top + 3, RGB(0, 0, 0));
    }
    std::vector<RECT> clips;  // by depth: the area a window's children may use
    for (const DisplayItem& item : top->items) {
        clips.resize(static_cast<size_t>(item.depth));
        const RECT allowed = item.depth == 0 ? Offset(window.client, top->origin) : clips.back();
        cairo_save(cr);
        cairo_rectangle(cr, allowed.left, allowed.top, allowed.Width(), allowed.Height());
        cairo_clip(cr);
        if (item.depth == 0)
            DrawPaintOps(cr, item, top->origin);
        else
            DrawItem(cr, item, top->origin);
        if (!item.enabled && item.depth > 0 && !ClassIs(item, u"Button") && !ClassIs(item, u"Static")) {
            cairo_set_source_rgba(cr, 1, 1, 1, 0.45);  // a disabled window is greyed
            const RECT box = Offset(item.rect, top->origin);
            cairo_rectangle(cr, box.left, box.top, box.Width(), box.Height());
            cairo_fill(cr);
        }
        cairo_restore(cr);
        clips.push_back(Intersect(allowed, Offset(item.client, top->origin)));
    }
    return TRUE;
}

// ---- Input

// The window under a point of the area (index into top->items), -1 for none.
int HitTest(const Layer::Top& top, int x, int y)
{
    int hit = -1;
    std::vector<RECT> clips;
    for (size_t i = 0; i < top.items.size(); ++i) {
        const DisplayItem& item = top.items[i];
        clips.resize(static_cast<size_t>(item.depth));
        const RECT allowed = item.depth == 0 ? Offset(top.items.front().client, top.origin) : clips.back();
        if (Contains(Intersect(allowed, Offset(item.rect, top.origin)), x, y)) hit = static_cast<int>(i);
        clips.push_back(Intersect(allowed, Offset(item.client, top.origin)));
    }
    return hit;
}

void Act(HWND window, std::function<void()> action)
{
    if (!driver::Later(window, std::move(action))) std::fprintf(stderr, "desktop: the window is gone\n");
}

void OnMenuItem(GtkMenuItem*, gpointer data)
{
    const auto* pick = static_cast<std::pair<HWND, UINT>*>(data);
    const HWND window = pick->first;
    const UINT id = pick->second;
    Act(window, [window, id] { (void)driver::ChooseMenuItem(window, id); });
}

void PopupMenu(Layer::Top& top, const std::string& title, const RECT& where, const GdkEvent* event)
{
    GtkWidget* menu = gtk_menu_new();
    for (const MenuLine& line : top.items.front().menu) {
        const std::string path = Utf8(line.path);
        const size_t slash = path.find('/');
        if (slash == std::string::npos || Label(Utf16(path.substr(0, slash))) != title) continue;
        GtkWidget* entry = gtk_menu_item_new_with_label(Label(Utf16(path.substr(slash + 1))).c_str());
        gtk_widget_set_sensitive(entry, line.enabled);
        auto* pick = new std::pair<HWND, UINT>(top.window, line.id);
        g_signal_connect_data(entry, "activate", G_CALLBACK(OnMenuItem), pick,
                              [](gpointer data, GClosure*) { delete static_cast<std::pair<HWND, UINT>*>(data); },
                              GConnectFlags{});
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
    }
    gtk_widget_show_all(menu);
    g_signal_connect(menu, "deactivate", G_CALLBACK(+[](GtkWidget* m, gpointer) {
                         g_idle_add([](gpointer w) -> gboolean { gtk_widget_destroy(GTK_WIDGET(w)); return G_SOURCE_REMOVE; }, m);
                     }), nullptr);
    const GdkRectangle anchor{where.left, where.top, where.Width(), where.Height()};
    gtk_menu_popup_at_rect(GTK_MENU(menu), gtk_widget_get_window(top.area), &anchor, GDK_GRAVITY_SOUTH_WEST,
                           GDK_GRAVITY_NORTH_WEST, event);
}

gboolean OnButton(GtkWidget*, GdkEventButton* event, gpointer data)
{
    auto* top = static_cast<Layer::Top*>(data);
    if (event->button != 1 || top->items.empty()) return FALSE;
    const int x = static_cast<int>(event->x), y = static_cast<int>(event->y);
    const bool doubleClick = event->type == GDK_2BUTTON_PRESS;
    if (event->type != GDK_BUTTON_PRESS && !doubleClick) return FALSE;
    if (y < top->menuHeight) {
        for (const auto& [title, rect] : top->menuTitles)
            if (Contains(rect, x, y)) PopupMenu(*top, title, rect, reinterpret_cast<GdkEvent*>(event));
        return TRUE;
    }
    const int index = HitTest(*top, x, y);
    if (index <= 0) return TRUE;
    const DisplayItem& item = top->items[static_cast<size_t>(index)];
    const HWND target = item.window;
    const int sx = x + top->origin.x, sy = y + top->origin.y;  // screen coordinates of the model
    for (const bool vertical : {true, false}) {
        const std::optional<SCROLLINFO>& info = vertical ? item.vscroll : item.hscroll;
        if (!info) continue;
        const BarGeometry bar = BarOf(item, vertical);
        if (!Contains(bar.strip, sx, sy)) continue;
        if (doubleClick || !Scrolls(info)) return TRUE;
        const int along = vertical ? sy : sx;
        const int before = vertical ? bar.thumb.top : bar.thumb.left;
        const int after = vertical ? bar.thumb.bottom : bar.thumb.right;
        if (Contains(bar.thumb, sx, sy)) {
            top->drag = Layer::Top::Drag{target, vertical, along - before};
            return TRUE;
        }
        const int request = Contains(bar.up, sx, sy)     ? SB_LINEUP
                            : Contains(bar.down, sx, sy) ? SB_LINEDOWN
                            : along < before             ? SB_PAGEUP
                            : along >= after             ? SB_PAGEDOWN
                                                         : -1;
        const int which = vertical ? SB_VERT : SB_HORZ;
        if (request >= 0) Act(target, [target, which, request] { (void)driver::Scroll(target, which, request); });
        return TRUE;
    }
    if (!doubleClick && ClassIs(item, u"Button")) {
        Act(target, [target] { (void)driver::Click(target); });
    } else if (ClassIs(item, u"SysTabControl32")) {
        cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 1, 1);
        cairo_t* cr = cairo_create(surface);
        const std::vector<RECT> tabs = TabRects(cr, item);
        cairo_destroy(cr);
        cairo_surface_destroy(surface);
        for (size_t i = 0; i < tabs.size(); ++i) {
            const int tab = static_cast<int>(i);
            if (Contains(tabs[i], sx, sy) && (item.selected.empty() || item.selected.front() != tab))
                Act(target, [target, tab] { (void)driver::Select(target, {tab}); });
        }
    } else if (ClassIs(item, u"ListBox") || ClassIs(item, u"SysListView32")) {
        const bool view = ClassIs(item, u"SysListView32");
        const int headed = view && !item.columns.empty() ? kListViewHeader : 0;
        const int row = view ? kListViewRow : kLineHeight;
        if (sy - item.client.top < headed) return TRUE;
        const int line = (view ? 0 : item.topIndex) + (sy - item.client.top - headed) / row;
        if (line < 0 || line >= static_cast<int>(item.items.size())) return TRUE;
        if (doubleClick) {
            Act(target, [target, line] { (void)driver::DoubleClick(target, line); });
            return TRUE;
        }
        std::vector<int> lines{line};
        const bool many = view || (item.style & (LBS_EXTENDEDSEL | LBS_MULTIPLESEL)) != 0;
        if (many && (event->state & GDK_CONTROL_MASK)) {
            lines = item.selected;
            if (auto at = std::find(lines.begin(), lines.end(), line); at != lines.end())
                lines.erase(at);
            else
                lines.push_back(line);
        } else if (many && (event->state & GDK_SHIFT_MASK) && top->anchor >= 0) {
            lines.clear();
            for (int i = std::min(top->anchor, line); i <= std::max(top->anchor, line); ++i)
                lines.push_back(i);
        }
        if (!(event->state & GDK_SHIFT_MASK)) top->anchor = line;
        std::sort(lines.begin(), lines.end());
        Act(target, [target, lines] { (void)driver::Select(target, lines); });
    } else if (!doubleClick) {
        const POINT point{sx - item.client.left, sy - item.client.top};
        Act(target, [target, point] { (void)driver::ClickAt(target, point); });
    }
    return TRUE;
}

// Dragging a scroll bar's thumb: the position follows the pointer.
gboolean OnMotion(GtkWidget*, GdkEventMotion* event, gpointer data)
{
    auto* top = static_cast<Layer::Top*>(data);
    if (!top->drag) return FALSE;
    const Layer::Top::Drag drag = *top->drag;
    auto item = std::find_if(top->items.begin(), top->items.end(),
                             [&](const DisplayItem& i) { return i.window == drag.window; });
    const std::optional<SCROLLINFO>* info = item == top->items.end() ? nullptr
                                            : drag.vertical             ? &item->vscroll
                                                                        : &item->hscroll;
    if (!info || !Scrolls(*info)) return TRUE;
    const BarGeometry bar = BarOf(*item, drag.vertical);
    const int along = static_cast<int>(drag.vertical ? event->y : event->x) + (drag.vertical ? top->origin.y : top->origin.x);
    const int trackStart = drag.vertical ? bar.up.bottom : bar.up.right;
    const int room = std::max(1, bar.track - bar.size);
    const int offset = std::clamp(along - drag.grab - trackStart, 0, room);
    const SCROLLINFO& s = **info;
    const int range = s.nMax - s.nMin + 1 - static_cast<int>(s.nPage);
    const int position = s.nMin + static_cast<int>(std::lround(static_cast<double>(offset) * range / room));
    const HWND target = drag.window;
    const int which = drag.vertical ? SB_VERT : SB_HORZ;
    Act(target, [target, which, position] { (void)driver::Scroll(target, which, SB_THUMBTRACK, position); });
    return TRUE;
}

gboolean OnRelease(GtkWidget*, GdkEventButton* event, gpointer data)
{
    auto* top = static_cast<Layer::Top*>(data);
    if (event->button != 1 || !top->drag) return FALSE;
    const HWND target = top->drag->window;
    const int which = top->drag->vertical ? SB_VERT : SB_HORZ;
    top->drag.reset();
    Act(target, [target, which] { (void)driver::Scroll(target, which, SB_ENDSCROLL); });
    return TRUE;
}

gboolean OnScroll(GtkWidget*, GdkEventScroll* event, gpointer data)
{
    auto* top = static_cast<Layer::Top*>(data);
    int request = -1;
    if (event->direction == GDK_SCROLL_UP) request = SB_LINEUP;
    if (event->direction == GDK_SCROLL_DOWN) request = SB_LINEDOWN;
    if (event->direction == GDK_SCROLL_SMOOTH) request = event->delta_y < 0 ? SB_LINEUP : SB_LINEDOWN;
    int index = HitTest(*top, static_cast<int>(event->x), static_cast<int>(event->y));
    if (request < 0 || index < 0) return FALSE;
    // The window under the pointer, or the nearest of its ancestors, that scrolls.
    int depth = top->items[static_cast<size_t>(index)].depth;
    for (; index >= 0; --index) {
        const DisplayItem& item = top->items[static_cast<size_t>(index)];
        if (item.depth > depth) continue;
        depth = item.depth;
        if (Scrolls(item.vscroll)) {
            const HWND target = item.window;
            Act(target, [target, request] { (void)driver::Scroll(target, SB_VERT, request); });
            break;
        }
    }
    return TRUE;
}

gboolean OnKey(GtkWidget*, GdkEventKey* event, gpointer data)
{
    auto* top = static_cast<Layer::Top*>(data);
    WPARAM key = 0;
    if (event->keyval == GDK_KEY_Return || event->keyval == GDK_KEY_KP_Enter) key = VK_RETURN;
    if (event->keyval == GDK_KEY_Escape) key = VK_ESCAPE;
    if (key == 0) return FALSE;
    const HWND window = top->window;
    Act(window, [window, key] { (void)driver::PressKey(window, key); });
    return TRUE;
}

gboolean OnDelete(GtkWidget*, GdkEvent*, gpointer data)
{
    const HWND window = static_cast<Layer::Top*>(data)->window;
    Act(window, [window] { (void)driver::Close(window); });
    return TRUE;  // the model decides whether the window goes
}

gboolean OnWindowState(GtkWidget*, GdkEventWindowState* event, gpointer data)
{
    if (!(event->changed_mask & GDK_WINDOW_STATE_ICONIFIED)) return FALSE;
    const HWND window = static_cast<Layer::Top*>(data)->window;
    const bool minimised = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
    Act(window, [window, minimised] { (void)driver::Minimise(window, minimised); });
    return FALSE;
}

// What is mapped on the screen is what the person sees: a window minimised
// in the model that the desktop shows (restored from the task bar, or a
// desktop without a window manager) is restored.
gboolean OnMap(GtkWidget*, GdkEvent*, gpointer data)
{
    auto* top = static_cast<Layer::Top*>(data);
    if (!top->modelMinimised) return FALSE;
    const HWND window = top->window;
    Act(window, [window] { (void)driver::Minimise(window, false); });
    return FALSE;
}

void OnAllocate(GtkWidget*, GdkRectangle* allocation, gpointer data)
{
    auto* top = static_cast<Layer::Top*>(data);
    if (top->items.empty() || top->modelMinimised) return;
    if (allocation->width == top->width && allocation->height == top->height) return;
    top->width = allocation->width;
    top->height = allocation->height;
    const DisplayItem& window = top->items.front();
    const int width = allocation->width + window.rect.Width() - window.client.Width();
    const int height = allocation->height - top->menuHeight + window.rect.Height() - window.client.Height();
    const HWND handle = top->window;
    Act(handle, [handle, width, height] { (void)driver::Resize(handle, width, height); });
}

void Layer::Refresh()
{
    DisplayList screen = CaptureDisplay();
    std::map<HWND, std::vector<DisplayItem>> groups;
    std::vector<HWND> order;
    HWND current{};
    for (DisplayItem& item : screen.items) {
        if (item.depth == 0) {
            current = item.window;
            order.push_back(current);
        }
        groups[current].push_back(std::move(item));
    }
    for (auto it = mTops.begin(); it != mTops.end();) {
        if (groups.count(it->first)) {
            ++it;
            continue;
        }
        gtk_widget_destroy(it->second->gtkWindow);
        it = mTops.erase(it);
    }
    for (HWND handle : order) {
        std::vector<DisplayItem>& items = groups[handle];
        const DisplayItem& window = items.front();
        // The model's own choosers are answered by the real ones.
        if (window.className == u"#32770" && !items.empty() &&
            std::any_of(items.begin(), items.end(), [](const DisplayItem& i) { return i.id == lst2 || (i.id == edt1 && i.depth == 1 && ClassIs(i, u"Edit")); }))
            continue;
        std::unique_ptr<Top>& slot = mTops[handle];
        const bool fresh = !slot;
        if (fresh) {
            slot = std::make_unique<Top>();
            slot->window = handle;
        }
        Top& top = *slot;
        top.menuHeight = window.menu.empty() ? 0 : kMenuBarHeight;
        top.modelMinimised = window.minimised;
        RECT client = window.client;
        if (client.Width() == 0 || client.Height() == 0)  // minimised: the frame less its edges
            client = RECT{window.rect.left + 3, window.rect.top + 26 + top.menuHeight, window.rect.right - 3,
                          window.rect.bottom - 3};
        top.origin = POINT{client.left, client.top - top.menuHeight};
        const int width = std::max(1, client.Width()), height = std::max(1, client.Height() + top.menuHeight);
        DisplayList group;
        group.items = items;
        std::string text = group.ToText();
        if (fresh) {
            top.gtkWindow = gtk_window_new(GTK_WINDOW_TOPLEVEL);
            top.area = gtk_drawing_area_new();
            gtk_widget_add_events(top.area, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK | GDK_BUTTON1_MOTION_MASK |
                                                GDK_SCROLL_MASK);
            gtk_widget_set_can_focus(top.area, true);
            gtk_container_add(GTK_CONTAINER(top.gtkWindow), top.area);
            g_signal_connect(top.area, "draw", G_CALLBACK(OnDraw), &top);
            g_signal_connect(top.area, "button-press-event", G_CALLBACK(OnButton), &top);
            g_signal_connect(top.area, "scroll-event", G_CALLBACK(OnScroll), &top);
            g_signal_connect(top.area, "motion-notify-event", G_CALLBACK(OnMotion), &top);
            g_signal_connect(top.area, "button-release-event", G_CALLBACK(OnRelease), &top);
            g_signal_connect(top.area, "size-allocate", G_CALLBACK(OnAllocate), &top);
            g_signal_connect(top.gtkWindow, "key-press-event", G_CALLBACK(OnKey), &top);
            g_signal_connect(top.gtkWindow, "delete-event", G_CALLBACK(OnDelete), &top);
            g_signal_connect(top.gtkWindow, "window-state-event", G_CALLBACK(OnWindowState), &top);
            g_signal_connect(top.gtkWindow, "map-event", G_CALLBACK(OnMap), &top);
            gtk_window_set_default_size(GTK_WINDOW(top.gtkWindow), width, height);
            top.width = width;
            top.height = height;
            GdkRectangle desk{0, 0, 1920, 1080};
            if (GdkMonitor* monitor = gdk_display_get_monitor_at_point(gdk_display_get_default(), 0, 0))
                gdk_monitor_get_geometry(monitor, &desk);
            const int x = std::clamp(top.origin.x, 0, std::max(0, desk.width - width));
            const int y = std::clamp(top.origin.y, 0, std::max(0, desk.height - height));
            gtk_window_move(GTK_WINDOW(top.gtkWindow), x, y);
            if (window.minimised) gtk_window_iconify(GTK_WINDOW(top.gtkWindow));
            gtk_window_set_title(GTK_WINDOW(top.gtkWindow), Utf8(window.text).c_str());
            gtk_widget_show_all(top.gtkWindow);
        } else if (!window.minimised && (width != top.width || height != top.height)) {
            top.width = width;
            top.height = height;
            gtk_window_resize(GTK_WINDOW(top.gtkWindow), width, height);
        }
        if (!fresh && (top.items.empty() || top.items.front().minimised != window.minimised)) {
            if (window.minimised)
                gtk_window_iconify(GTK_WINDOW(top.gtkWindow));
            else
                gtk_window_deiconify(GTK_WINDOW(top.gtkWindow));
        }
        if (!fresh && (top.items.empty() || top.items.front().text != window.text))
            gtk_window_set_title(GTK_WINDOW(top.gtkWindow), Utf8(window.text).c_str());
        if (!fresh && window.foreground && !top.items.front().foreground) gtk_window_present(GTK_WINDOW(top.gtkWindow));
        if (text != top.text) {
            top.text = std::move(text);
            top.items = std::move(items);
            top.menuTitles.clear();
            cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 1, 1);
            cairo_t* cr = cairo_create(surface);
            int x = 0;
            for (const MenuLine& line : top.items.front().menu) {
                const std::string path = Utf8(line.path);
                const std::string title = Label(Utf16(path.substr(0, path.find('/'))));
                if (!top.menuTitles.empty() && top.menuTitles.back().first == title) continue;
                const int w = static_cast<int>(TextWidthOf(cr, title)) + 16;
                top.menuTitles.emplace_back(title, RECT{x, 0, x + w, kMenuBarHeight});
                x += w;
            }
            cairo_destroy(cr);
            cairo_surface_destroy(surface);
            gtk_widget_queue_draw(top.area);
        }
    }
}

void Layer::CloseAll()
{
    for (auto& [handle, top] : mTops)
        gtk_widget_destroy(top->gtkWindow);
    mTops.clear();
}

}  // namespace

// ---- The session

void SetGtkStartHookForTesting(std::function<void()> hook)
{
    gGtkStartHook = std::move(hook);
}

DesktopSession::DesktopSession(Mode mode)
{
    if (!DisplayWanted() || CurrentLayer()) return;
    if (gDisplayGone.load() || gOpeningAbandoned.load()) {
        std::fprintf(stderr, "desktop: the display went away or does not answer; the windows stay headless\n");
        return;
    }
    if (!gGtkOurs.load() && gdk_display_get_default() != nullptr) {
        std::fprintf(stderr, "desktop: GTK already runs in this process; the windows stay headless\n");
        return;
    }
    auto user = std::make_shared<DesktopUser>(mode);
    auto layer = std::make_shared<Layer>(mode);
    std::weak_ptr<DesktopUser> ended = user;
    if (!layer->Start([ended] {
            if (std::shared_ptr<DesktopUser> stillThere = ended.lock()) stillThere->LayerEnded();
        }))
        return;
    {
        std::lock_guard lock(gLayerLock);
        gLayer = layer;
    }
    SetUser(std::move(user));
    mActive = true;
}

DesktopSession::~DesktopSession()
{
    if (!mActive) return;
    std::shared_ptr<Layer> layer;
    {
        std::lock_guard lock(gLayerLock);
        layer = std::move(gLayer);
    }
    layer->Stop();  // the choosers still open are cancelled, none answers after this
    SetUser(nullptr);
}

std::string FittedText(const std::string& text, int width)
{
    cairo_surface_t* probe = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 1, 1);
    cairo_t* measure = cairo_create(probe);
    std::string fitted = FitLine(measure, text, width);
    cairo_destroy(measure);
    cairo_surface_destroy(probe);
    return fitted;
}

TextImage DrawnText(const std::string& text, unsigned ink, unsigned paper)
{
    const auto colour = [](unsigned rgb) { return RGB((rgb >> 16) & 0xFF, (rgb >> 8) & 0xFF, rgb & 0xFF); };
    cairo_surface_t* probe = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 1, 1);
    cairo_t* measure = cairo_create(probe);
    const int width = static_cast<int>(std::ceil(TextWidthOf(measure, text))) + 2;
    cairo_destroy(measure);
    cairo_surface_destroy(probe);
    TextImage image;
    image.width = width;
    image.height = kLineHeight + 3;  // descenders below the line
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, image.width, image.height);
    cairo_t* cr = cairo_create(surface);
    SetColor(cr, colour(paper));
    cairo_paint(cr);
    Text(cr, text, 0, 0, colour(ink));
    cairo_destroy(cr);
    cairo_surface_flush(surface);
    const unsigned char* data = cairo_image_surface_get_data(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    image.rgb.reserve(static_cast<size_t>(image.width) * image.height * 3);
    for (int y = 0; y < image.height; ++y) {
        for (int x = 0; x < image.width; ++x) {
            uint32_t pixel;
            std::memcpy(&pixel, data + y * stride + x * 4, sizeof pixel);
            image.rgb.push_back(static_cast<unsigned char>(pixel >> 16));
            image.rgb.push_back(static_cast<unsigned char>(pixel >> 8));
            image.rgb.push_back(static_cast<unsigned char>(pixel));
        }
    }
    cairo_surface_destroy(surface);
    return image;
}

#endif  // VD_HAVE_GTK

}  // namespace plat::ui::desktop
