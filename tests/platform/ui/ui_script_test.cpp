/*
 * Checks the scripts that answer modal dialogs in place of a person, from parsing to a full run.
 * The parse tests look at error texts and at the answers, steps and line numbers a script yields.
 * The run tests install a ScriptUser through ScopedUser, open upload choosers, folder pickers and
 * message boxes, and check both what these return and what is written to stderr. Answers are used
 * up in script order, so the order in which a test opens its dialogs has to match the script. The
 * whole test is compiled when VD_UI_SCRIPT is set.
 */
#include "platform/ui/ui_script.h"

#include <gtest/gtest.h>

#if VD_UI_SCRIPT

#include <cstdlib>
#include <sys/stat.h>

#include "platform/ui/file_dialog.h"
#include "support/temp_folder.h"
#include "ui_test_support.h"
#include "upload_chooser.h"

namespace {

using namespace ui_test;
using fscore_test::W;

// Expects the parse to fail and hands back the message; a text that parses after all is reported
// with its content.
std::string ParseError(std::string_view text)
{
    std::string error;
    EXPECT_FALSE(ParseScript(text, &error)) << text;
    return error;
}

TEST(UiScriptParse, WrongLinesAreNamed)
{
    struct Case {
        const char* text;
        const char* error;
    } cases[] = {
        {"select a.txt\n", "line 1: \"select\" outside a \"files\" block"},
        {"# upload\n\nfiles\ncd relative/dir\n", "line 4: \"cd\" needs an absolute path"},
        {"files\nclick\n", "line 2: \"click\" needs an argument"},
        {"files now\n", "line 1: \"files\" takes no argument"},
        {"files\nfolder /tmp\nclick OK\n", "line 3: \"click\" outside a \"files\" block"},
        {"folder tmp\n", "line 1: \"folder\" needs an absolute path"},
        {"message\n", "line 1: \"message\" needs a button"},
        {"frobnicate\n", "line 1: unknown command \"frobnicate\""},
        {"files\nselect \xff\xfe\n", "line 2: not UTF-8"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ParseError(c.text), c.error);
}

TEST(UiScriptParse, AnswersKeepTheirOrderStepsAndArguments)
{
    // The script mixes the forms the parser has to take: a comment ended by CR LF, indents of
    // spaces and a tab, trailing blanks, arguments with inner spaces and quotes, and a last line
    // without a newline.
    std::string error;
    std::optional<Script> script = ParseScript(
        "# two uploads, a download folder and a message box\r\n"
        "files\n"
        "  cd /tmp/my files/  \n"
        "\tselect a b.txt\n"
        "type \"x\" \"y\"\n"
        "type\n"
        "click O&K\n"
        "folder\n"
        "files\n"
        "open doc\n"
        "folder /dl\n"
        "message &No",
        &error);
    ASSERT_TRUE(script) << error;
    // A "files" line opens an answer that gathers the steps below it, while "folder" and "message"
    // are answers of one line. That gives files, folder, files, folder, message.
    ASSERT_EQ(script->answers.size(), 5u);
    const ScriptAnswer& first = script->answers[0];
    EXPECT_EQ(first.kind, ModalKind::FileDialog);
    EXPECT_EQ(first.line, 2);
    ASSERT_EQ(first.steps.size(), 5u);
    EXPECT_EQ(first.steps[0].kind, ScriptStep::Cd);
    EXPECT_EQ(first.steps[0].argument, u"/tmp/my files/");
    EXPECT_EQ(first.steps[1].argument, u"a b.txt");
    EXPECT_EQ(first.steps[2].argument, u"\"x\" \"y\"");
    EXPECT_EQ(first.steps[3].argument, u"") << "typing nothing clears the field";
    EXPECT_EQ(first.steps[4].kind, ScriptStep::Click);
    EXPECT_EQ(first.steps[4].line, 7);
    EXPECT_EQ(script->answers[1].kind, ModalKind::FolderPicker);
    EXPECT_EQ(script->answers[1].argument, u"") << "a bare \"folder\" cancels";
    EXPECT_EQ(script->answers[2].steps[0].kind, ScriptStep::Open);
    EXPECT_EQ(script->answers[3].argument, u"/dl");
    EXPECT_EQ(script->answers[4].kind, ModalKind::MessageBox);
    // The ampersand stays in the argument as written; the button is matched when the script runs.
    EXPECT_EQ(script->answers[4].argument, u"&No");
}

class UiScriptRun : public fscore_test::TempFolderTest {
protected:
    void SetUp() override
    {
        TempFolderTest::SetUp();
        fscore_test::Write(P("a.txt"), "a");
        fscore_test::Write(P("b c.txt"), "b");
        // The folder has to exist before inner.txt can be written into it.
        ASSERT_EQ(::mkdir(P("docs").c_str(), 0700), 0);
        fscore_test::Write(P("docs/inner.txt"), "i");
        ASSERT_EQ(::mkdir(P("downloads").c_str(), 0700), 0);
    }

    // A script that does not parse fails the test but still yields a user, one with an empty
    // script, so the caller never works with a null pointer.
    std::shared_ptr<User> Load(const std::string& text)
    {
        std::string error;
        std::optional<Script> script = ParseScript(text, &error);
        EXPECT_TRUE(script) << error;
        return std::make_shared<ScriptUser>(script ? std::move(*script) : Script{});
    }
};

TEST_F(UiScriptRun, AnswersChoosersAndMessageBoxesInOrder)
{
    // Button names match without regard to ampersands and case: "click OK" and "click o&k" both
    // press the chooser's "O&K".
    ScopedUser user(Load("files\n"
                         "select a.txt\n"
                         "select b c.txt\n"
                         "select docs\n"
                         "click Add\n"
                         "click OK\n"
                         "files\n"
                         "cd " + root_ + "/docs/\n"
                         "open inner.txt\n"
                         "click o&k\n"
                         "folder " + root_ + "/downloads\n"
                         "folder\n"
                         "message &No\n"));
    UploadChooser first;
    EXPECT_TRUE(first.Run({}, W(root_)));
    // The folder comes first although it was selected last: the chooser's Add puts selected
    // folders in its list while it walks the selection, and takes the file names afterwards.
    EXPECT_EQ(first.chosen, (std::vector<std::u16string>{W(P("docs")), W(P("a.txt")), W(P("b c.txt"))}));
    UploadChooser second;
    EXPECT_TRUE(second.Run({}, W(root_)));
    // There is no "click Add" in this block. Opening a file makes the dialog announce CDN_FILEOK,
    // and the chooser's hook answers that by adding the file and keeping the dialog open.
    EXPECT_EQ(second.chosen, (std::vector<std::u16string>{W(P("docs/inner.txt"))}));

    FileOpenDialog picker;
    ASSERT_EQ(picker.SetOptions(FOS_PICKFOLDERS), S_OK);
    ASSERT_EQ(picker.Show({}), S_OK);
    std::u16string folder;
    ASSERT_EQ(picker.GetResult(SIGDN_DESKTOPABSOLUTEPARSING, &folder), S_OK);
    EXPECT_EQ(folder, W(P("downloads")));
    // The same picker is shown again and meets the bare "folder" line, which cancels it.
    EXPECT_EQ(picker.Show({}), HRESULT_CANCELLED);
    EXPECT_EQ(MessageBox({}, u"Quit?", u"", MB_YESNO), IDNO);

    // With the answers used up: choosers are cancelled, message boxes get their default.
    testing::internal::CaptureStderr();
    // A cancelled chooser has an empty list of paths, so Run answers false.
    UploadChooser third;
    EXPECT_FALSE(third.Run({}, W(root_)));
    EXPECT_EQ(picker.Show({}), HRESULT_CANCELLED);
    EXPECT_EQ(MessageBox({}, u"Quit?", u"Sure", MB_YESNO), IDYES);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "ui script: no answer left for a file dialog; cancelled\n"
              "ui script: no answer left for a folder picker; cancelled\n"
              "Sure: Quit?\n");
}

TEST_F(UiScriptRun, AStepThatCannotBeDoneCancelsItsDialogAndSaysWhere)
{
    struct Case {
        std::string script;
        std::string said;
    } cases[] = {
        {"files\nselect nothing.txt\nclick OK\n", "ui script, line 2: no item nothing.txt in the folder shown\n"},
        {"files\nclick OK\n", "ui script, line 2: the button OK is disabled\n"},
        {"files\nclick Upload now\n", "ui script, line 2: no button Upload now\n"},
        {"files\ncd " + root_ + "/nowhere\n", "ui script, line 2: cannot show the folder " + root_ + "/nowhere\n"},
        {"files\nselect a.txt\nclick Add\n",
         "ui script, line 1: the file dialog was still open after the last step; cancelled\n"},
        {"folder " + root_ + "/a.txt\n", "ui script, line 1: cannot choose the folder " + root_ + "/a.txt\n"},
    };
    for (const Case& c : cases) {
        ScopedUser user(Load(c.script));
        testing::internal::CaptureStderr();
        // Folder scripts need a picker and the others a file dialog; the first word of the script
        // decides which one is opened.
        if (c.script.starts_with("folder")) {
            FileOpenDialog picker;
            ASSERT_EQ(picker.SetOptions(FOS_PICKFOLDERS), S_OK);
            EXPECT_EQ(picker.Show({}), HRESULT_CANCELLED) << c.script;
        } else {
            UploadChooser chooser;
            EXPECT_FALSE(chooser.Run({}, W(root_))) << c.script;
        }
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.said) << c.script;
    }
}

TEST_F(UiScriptRun, TheEnvironmentNamesTheScript)
{
    ::unsetenv(kUiScriptVariable);
    // With the variable unset there is no scripted user at all, which differs from a script that
    // cannot be used: that one still gives a user, as the cases below show.
    EXPECT_EQ(ScriptUser::FromEnvironment(), nullptr);

    struct Case {
        std::string content;  // empty: no file
        std::string said;
        bool answers;
    } cases[] = {
        {"files\nselect a.txt\nclick Add\nclick OK\n", "", true},
        {"files\nzap\n", "ui script " + P("script") + ", line 2: unknown command \"zap\"; nothing will be answered\n",
         false},
        {"", "ui script: cannot read " + P("script") + "; nothing will be answered\n", false},
    };
    for (const Case& c : cases) {
        ::unlink(P("script").c_str());
        // The unlink above removed the last round's script, so an empty `content` leaves no file
        // to read.
        if (!c.content.empty()) fscore_test::Write(P("script"), c.content);
        ::setenv(kUiScriptVariable, P("script").c_str(), 1);
        testing::internal::CaptureStderr();
        std::shared_ptr<User> user = ScriptUser::FromEnvironment();
        ::unsetenv(kUiScriptVariable);
        // A bad or missing script still gives a user, so dialogs are cancelled and do not wait for
        // somebody to answer.
        ASSERT_NE(user, nullptr);
        ScopedUser scoped(user);
        UploadChooser chooser;
        EXPECT_EQ(chooser.Run({}, W(root_)), c.answers) << c.content;
        std::string said = testing::internal::GetCapturedStderr();
        // Just the beginning is compared, because the chooser's run may write further lines after
        // the message about loading.
        EXPECT_EQ(said.substr(0, c.said.size()), c.said) << c.content;
    }
}

}  // namespace

#endif  // VD_UI_SCRIPT
