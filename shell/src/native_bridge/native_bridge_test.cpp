/*
 * Checks the payload readers, the id checks for transfers and the dispatch by name, with fake
 * dialogs and a fake clipboard in place of the desktop. The plain tests are tables of inputs and
 * expected results; the NativeBridgeTest fixture sends actions through DispatchNativeAction with a
 * context built from its members. That context leads to no tolv-client, so the text of an error
 * shows how far an action got: its own refusal, or kClientMissingText once its checks have passed.
 * The fake dialogs record each request, which lets a test show that a dialog did or did not open.
 */
#include "shell/src/native_bridge/native_bridge.h"

#include <gtest/gtest.h>

#include <memory>

#include "internal/foundation/platform/test_util.h"
#include "shell/src/native_bridge/fake_clipboard.h"
#include "shell/src/native_bridge/fake_dialogs.h"
#include "shell/src/native_bridge/file_selections.h"
#include "shell/src/native_bridge/transfers.h"
#include "shell/src/sidecar/client_command.h"

namespace tolv::shell {
namespace {

using testing::FakeDialogs;

TEST(PayloadTextTest, ReadsTrimmedStringsOnly) {
  struct Case {
    const char* payload;
    const char* want;
  };
  const Case cases[] = {
      {R"({"k": "  a b \t"})", "a b"},
      {R"({"k": "\u3000\u00a0x\u2028\u0085"})", "x"},
      {R"({"k": "\u200bx"})", "\u200bx"},  // zero-width space is not white space
      {R"({"k": 1})", ""},
      {R"({"k": null})", ""},
      {R"({"k": ["a"]})", ""},
      {R"({"other": "a"})", ""},
      {R"(["k"])", ""},
      {R"("k")", ""},
  };
  for (const Case& c : cases) {
    // The payload is printed on failure because the rows share this one line.
    EXPECT_EQ(PayloadText(Json::parse(c.payload), "k"), c.want) << c.payload;
  }
}

// The last two rows are payloads that are not objects at all; a bare true must not be taken for a
// set flag.
TEST(PayloadFlagTest, OnlyJsonTrueCounts) {
  struct Case {
    const char* payload;
    bool want;
  };
  const Case cases[] = {
      {R"({"k": true})", true},    {R"({"k": false})", false},
      {R"({"k": "true"})", false}, {R"({"k": 1})", false},
      {R"({"k": [true]})", false}, {R"({})", false},
      {R"([true])", false},        {"true", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PayloadFlag(Json::parse(c.payload), "k"), c.want) << c.payload;
  }
}

// Four forms pass: 32 hex digits, the 36-character form with hyphens, that form in braces (38),
// and that form after "urn:uuid:" in either case (45). Braces or the prefix around 32 plain digits
// are refused. The row with the misplaced hyphen still has 36 characters, so it fails on position
// and not on length.
TEST(TransferIdTest, UuidForms) {
  struct Case {
    const char* text;
    bool uuid;
  };
  const Case cases[] = {
      {"0123456789abcdefABCDEF0123456789", true},
      {"01234567-89ab-cdef-ABCD-ef0123456789", true},
      {"{01234567-89ab-cdef-abcd-ef0123456789}", true},
      {"urn:uuid:01234567-89ab-cdef-abcd-ef0123456789", true},
      {"URN:UUID:01234567-89AB-CDEF-ABCD-EF0123456789", true},
      {"0123456789abcdef0123456789abcde", false},    // 31 digits
      {"0123456789abcdef0123456789abcdef0", false},  // 33 digits
      {"0123456789abcdef0123456789abcdeg", false},
      {"0123456-789ab-cdef-abcd-ef0123456789", false},  // hyphen in the wrong place
      {"01234567-89ab-cdef-abcd-ef012345678g", false},
      {"{01234567-89ab-cdef-abcd-ef0123456789", false},  // 37
      {"(01234567-89ab-cdef-abcd-ef0123456789)", false},
      {"{0123456789abcdef0123456789abcdef}", false},
      {"urn:uuid:0123456789abcdef0123456789abcdef", false},
      {"uri:uuid:01234567-89ab-cdef-abcd-ef0123456789", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsUuid(c.text), c.uuid) << c.text;
}

// An id is exactly 16 lowercase hex digits. The refusals cover, in turn, upper case, 15
// characters, 17 characters, and 16 characters with one that is not hex.
TEST(TransferIdTest, TerminalUploadIds) {
  EXPECT_TRUE(IsTerminalUploadId("0123456789abcdef"));
  EXPECT_FALSE(IsTerminalUploadId("0123456789ABCDEF"));
  EXPECT_FALSE(IsTerminalUploadId("0123456789abcde"));
  EXPECT_FALSE(IsTerminalUploadId("0123456789abcdef0"));
  EXPECT_FALSE(IsTerminalUploadId("0123456789abcdeg"));
}

class NativeBridgeTest : public platform::testing::TempDirTest {
 protected:
  void SetUp() override {
    // The base class goes first because Path("data") needs the temporary directory. That is also
    // why the manager is held by pointer and built here instead of as a plain member.
    TempDirTest::SetUp();
    sidecar_ = std::make_unique<SidecarState>(Path("data"));
  }
  void TearDown() override {
    // A record made here has no process behind it: drop it before the
    // manager would stop it.
    if (auto state = sidecar_->LockState()) (*state)->serve.reset();
    // The lock taken in the if above was released when that statement ended, so the manager is not
    // destroyed while it is locked. It also goes before the base class tears down the directory it
    // was given.
    sidecar_.reset();
    TempDirTest::TearDown();
  }

  // No tolv-client is found: an action that got as far as starting one
  // answers kClientMissingText.
  NativeBridgeContext Context() {
    // The values follow the field order of NativeBridgeContext. The references point at fixture
    // members, so the returned context stays valid for the whole test.
    return NativeBridgeContext{&owner_,
                               dialogs_,
                               clipboard_,
                               *sidecar_,
                               ClientSearch{Path("nowhere"), Path("nowhere"), ""},
                               selections_};
  }

  // Each call gets a new context, which lives until the call has returned. Whatever carries over
  // between calls, such as queued dialog answers or selections, lives in the fixture.
  base::Result<Json> Dispatch(std::string_view action, const Json& payload) {
    return DispatchNativeAction(Context(), action, payload);
  }

  // Puts a child record with this id in the manager without starting a process. A later call
  // replaces the earlier record. The lock ends with the function, before the test asks for the id.
  void RecordServeChild(std::string connection_id) {
    auto state = sidecar_->LockState();
    ASSERT_TRUE(state);
    (*state)->serve = std::make_unique<ServeChild>();
    (*state)->serve->connection_id = std::move(connection_id);
  }

  FakeClipboard clipboard_;
  // Only the address is used, as a non-null owner that the dialog test can recognise.
  int owner_ = 0;
  FakeDialogs dialogs_;
  FileSelectionCache selections_;
  std::unique_ptr<SidecarState> sidecar_;
};

// These actions answer without a dialog or the client. Some rows pass null, an array or a string
// as the payload, to show that its shape does not matter there.
TEST_F(NativeBridgeTest, FixedReplies) {
  const Json status = Json::parse(
      R"({"supported":false,"permission":"denied","canOpenSettings":true,"sound":false})");
  struct Case {
    const char* action;
    Json payload;
    Json want;
  };
  const Case cases[] = {
      {"appUpdate", Json::object(),
       Json::parse(
           R"({"phase":"manual","currentVersion":"0.1.2","message":"QuillBox使用独立安装包更新；更新客户端不会影响云端环境与项目文件。"})")},
      {"notificationStatus", nullptr, status},
      {"requestNotificationPermission", Json::object(), status},
      {"showNotification", Json{{"title", "t"}, {"body", "b"}},
       Json::parse(R"({"delivered":false,"permission":"denied"})")},
      {"remoteInput", Json{{"returnFocus", true}}, Json::parse(R"({"returnedFocus":false})")},
      {"remoteInput", Json{{"returnFocus", "true"}}, Json(false)},
      {"remoteInput", Json::object(), Json(false)},
      {"accountDevice", Json{{"operation", " status "}}, Json::parse(R"({"supported":false})")},
      {"clipboardSyncCancel", Json{{"anything", 1}}, Json(true)},
      {"refreshLanguage", Json("not an object"), Json(true)},
      {"workbenchReady", Json::array(), Json(true)},
      {"appearance", Json{{"theme", "dark"}}, Json(true)},
  };
  for (const Case& c : cases) {
    auto r = Dispatch(c.action, c.payload);
    ASSERT_TRUE(r) << c.action << ": " << r.error().message();
    // Comparing serialized text also checks the order of the keys, which ordered_json keeps as
    // inserted.
    EXPECT_EQ(r->dump(), c.want.dump()) << c.action;
  }
  EXPECT_TRUE(dialogs_.shown.empty());
}

TEST_F(NativeBridgeTest, EveryNameOfTheTableIsKnown) {
  // Each runs with an empty payload: refused by its own checks, cancelled
  // dialogs or answered; never the unknown-action text. (The rows that
  // start desktop programs are run end to end with fakes on PATH.)
  for (const char* name : {"shareLocalProject",
                           "chooseFolder",
                           "chooseGuestMedia",
                           "chooseUploadFiles",
                           "uploadHostFiles",
                           "saveBrowserDownload",
                           "browserDownloadAction",
                           "desktopFileAction",
                           "exportDiagnostics",
                           "importTheme",
                           "exportTheme",
                           "saveRecoveryKey",
                           "clipboardRead",
                           "clipboardWrite",
                           "clipboardRevision",
                           "clipboardSyncCancel",
                           "clipboardSyncRead",
                           "clipboardSyncWrite",
                           "clipboardSyncRelease",
                           "clipboardReadContent",
                           "accountDevice",
                           "appUpdate",
                           "notificationStatus",
                           "requestNotificationPermission",
                           "showNotification",
                           "remoteInput",
                           "refreshLanguage",
                           "workbenchReady",
                           "appearance",
                           "openExternalUrl"}) {
    auto r = Dispatch(name, Json::object());
    if (!r) {
      // The searched words are part of the unknown-action text. Another refusal is fine here, for
      // example for a missing id, since it shows that the name was found.
      EXPECT_EQ(r.error().message().find("暂不支持"), std::string::npos) << name;
    }
  }
}

// Near misses of real names: wrong case, a leading space, a hyphen. Names are matched as given,
// whereas payload texts are trimmed. The empty name is refused too, with nothing between the
// brackets of the text.
TEST_F(NativeBridgeTest, UnknownNamesAreRefusedWithTheName) {
  for (const char* name : {"AppUpdate", "appupdate", "workbenchready", "APPEARANCE", " appUpdate",
                           "quitNow", "", "selectFile", "clipboard-read"}) {
    auto r = Dispatch(name, Json::object());
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().message(), "当前桌面端暂不支持该原生操作（" + std::string(name) + "）。");
  }
}

// The rows also fix the order of the checks. A download with both a bad id and a bad operation
// reports the id; once the id is good, the operation is reported. A share with mode "read" and no
// connection id gets past the mode check and fails on the connection, as no serve child is
// recorded to supply one.
TEST_F(NativeBridgeTest, BadInputIsRefusedBeforeAnyDialogOrProcess) {
  const std::string uuid = "01234567-89ab-cdef-abcd-ef0123456789";
  struct Case {
    const char* action;
    Json payload;
    std::string_view want;
  };
  const Case cases[] = {
      {"accountDevice", Json::object(), "QuillBox桌面端请使用主界面账号登录或恢复密钥。"},
      {"accountDevice", Json{{"operation", "Status"}},
       "QuillBox桌面端请使用主界面账号登录或恢复密钥。"},
      {"shareLocalProject", Json{{"mode", "Read"}, {"connection_id", "c"}}, kShareModeText},
      {"shareLocalProject", Json{{"mode", "read"}}, kConnectionNotReadyText},
      {"shareLocalProject", Json{{"mode", "write"}, {"connection_id", "  "}},
       kConnectionNotReadyText},
      {"uploadHostFiles", Json{{"target", "terminal"}, {"id", "0123456789ABCDEF"}},
       kUploadTargetText},
      {"uploadHostFiles", Json{{"target", "terminal"}, {"id", "0123456789abcde"}},
       kUploadTargetText},
      {"uploadHostFiles", Json{{"target", "cloud"}, {"id", ""}}, kUploadTargetText},
      {"desktopFileAction", Json{{"id", "not-a-uuid"}}, kDesktopFileIdText},
      {"saveBrowserDownload", Json{{"id", "x"}, {"name", "a.txt"}}, kDownloadIdText},
      {"browserDownloadAction", Json{{"id", "x"}, {"operation", "delete"}}, kDownloadIdText},
      {"browserDownloadAction", Json{{"id", uuid}, {"operation", "delete"}},
       kDownloadOperationText},
      {"browserDownloadAction", Json{{"id", uuid}}, kDownloadOperationText},
      {"clipboardSyncRelease", Json{{"files", "abc"}}, kClipboardFilesIdText},
      {"exportTheme", Json{{"text", "{}"}}, "主题文件格式无效。"},
      {"saveRecoveryKey", Json{{"key", "a+b"}}, "恢复密钥格式无效。"},
  };
  for (const Case& c : cases) {
    auto r = Dispatch(c.action, c.payload);
    ASSERT_FALSE(r) << c.action << " " << c.payload.dump();
    // An action that had gone on to the client would answer kClientMissingText, so an exact match
    // also shows that it stopped earlier.
    EXPECT_EQ(r.error().message(), c.want) << c.action << " " << c.payload.dump();
  }
  // The fake records a request even when it is cancelled, so an empty list means that no row
  // opened a dialog.
  EXPECT_TRUE(dialogs_.shown.empty());
}

TEST_F(NativeBridgeTest, ChecksPassedReachTheRunner) {
  // The same rows with good input go on to tolv-client (missing here).
  const std::string uuid = "{01234567-89ab-cdef-abcd-ef0123456789}";
  // Each row is a pair of JSON values, the action name and its payload; the name is turned back
  // into a string for the call.
  const Json payloads[][2] = {
      {"desktopFileAction", Json{{"id", uuid}}},
      {"browserDownloadAction", Json{{"id", uuid}, {"operation", "reveal"}}},
      {"clipboardSyncRelease", Json{{"files", uuid}}},
  };
  for (const auto& [action, payload] : payloads) {
    auto r = Dispatch(action.get<std::string>(), payload);
    ASSERT_FALSE(r) << action;
    // This text can come only after the id and operation checks, so it shows that they accepted
    // the braced form.
    EXPECT_EQ(r.error().message(), kClientMissingText) << action;
  }
}

TEST_F(NativeBridgeTest, FolderAndFileDialogsByPurpose) {
  // Answers are used in the order queued. Three are queued for five dialogs, so the last two count
  // as cancelled.
  dialogs_.Answer({"/data/images"});
  dialogs_.Answer({"/home/u/proj\xff"});
  dialogs_.Answer({"/iso/win11.iso"});
  auto storage = Dispatch("chooseFolder", Json{{"purpose", " environmentStorage "}});
  // The capital E makes this a different purpose, so the project title is expected below, while
  // the padded purpose above is trimmed and matches.
  auto project = Dispatch("chooseFolder", Json{{"purpose", "EnvironmentStorage"}});
  auto media = Dispatch("chooseGuestMedia", Json::object());
  auto canceled_folder = Dispatch("chooseFolder", Json::object());
  auto canceled_media = Dispatch("chooseGuestMedia", Json::object());
  ASSERT_TRUE(storage && project && media && canceled_folder && canceled_media);
  EXPECT_EQ(*storage, Json("/data/images"));
  // The byte 0xff is not valid UTF-8 and comes back as U+FFFD, whose encoding is ef bf bd.
  EXPECT_EQ(*project, Json("/home/u/proj\xef\xbf\xbd"));
  EXPECT_EQ(*media, Json("/iso/win11.iso"));
  EXPECT_EQ(*canceled_folder, Json(""));
  EXPECT_EQ(*canceled_media, Json(""));

  ASSERT_EQ(dialogs_.shown.size(), 5u);
  EXPECT_EQ(dialogs_.shown[0].kind, DialogKind::Folder);
  EXPECT_EQ(dialogs_.shown[0].title, "请选择用于保存镜像和虚拟磁盘的空文件夹");
  EXPECT_EQ(dialogs_.shown[1].title, "仅此文件夹会与QuillBox共享，请选择具体项目文件夹");
  // Fields left at their defaults are compared too, so the test would fail if the dialog allowed
  // several files or offered a name.
  DialogRequest iso;
  iso.kind = DialogKind::Open;
  iso.title = "选择 Windows 11 x64 安装镜像";
  iso.filter = FileFilter{"Windows ISO (*.iso)", "*.iso"};
  EXPECT_EQ(dialogs_.shown[2], iso);
  for (DialogOwner owner : dialogs_.owners) EXPECT_EQ(owner, &owner_);
}

// Each row passes its checks, opens one dialog and gets no answer, which counts as a cancel. Had a
// command been tried, the reply would be the missing-client error and not a result.
TEST_F(NativeBridgeTest, CancelledTransferDialogsStartNoCommand) {
  const std::string uuid = "0123456789abcdef0123456789abcdef";
  struct Case {
    const char* action;
    Json payload;
    DialogRequest shown;
  };
  DialogRequest share_read{DialogKind::Folder, "选择要共享给QuillBox的本机项目文件夹（云端只读）"};
  DialogRequest share_write{DialogKind::Folder,
                            "选择要共享给QuillBox的本机项目文件夹（云端可读写）"};
  // Expected from "../report?.pdf": the directory part is dropped and "?" becomes "_".
  DialogRequest download{DialogKind::Save, "将下载另存为到本机", false, "report_.pdf"};
  // The name " .. " leaves nothing usable as a file name, so the default is offered.
  DialogRequest download_default{DialogKind::Save, "将下载另存为到本机", false, "download"};
  DialogRequest diagnostics{
      DialogKind::Save,       "导出诊断包", false,
      "tolv-diagnostics.zip", "zip",        FileFilter{"诊断包 (*.zip)", "*.zip"}};
  const Case cases[] = {
      {"shareLocalProject", Json{{"mode", " read"}, {"connection_id", "c1"}}, share_read},
      {"shareLocalProject", Json{{"mode", "write"}, {"connection_id", "c1"}}, share_write},
      {"saveBrowserDownload", Json{{"id", uuid}, {"name", "../report?.pdf"}}, download},
      {"browserDownloadAction", Json{{"id", uuid}, {"operation", "save"}, {"name", " .. "}},
       download_default},
      {"exportDiagnostics", Json::object(), diagnostics},
  };
  for (const Case& c : cases) {
    // Cleared for each row, so that the count of one below belongs to this row alone.
    dialogs_.shown.clear();
    auto r = Dispatch(c.action, c.payload);
    ASSERT_TRUE(r) << c.action << ": " << r.error().message();
    EXPECT_EQ(*r, Json::parse(R"({"canceled":true})")) << c.action;
    ASSERT_EQ(dialogs_.shown.size(), 1u) << c.action;
    EXPECT_EQ(dialogs_.shown[0], c.shown) << c.action;
  }
}

// The text comes from the dialog itself, and the bridge must neither replace it nor add to it.
TEST_F(NativeBridgeTest, DialogErrorsPassThroughUnchanged) {
  dialogs_.Fail("打开系统文件夹选择对话框失败（0x80070005）。");
  auto r = Dispatch("chooseFolder", Json::object());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "打开系统文件夹选择对话框失败（0x80070005）。");
}

// The payload wins, then the recorded child, then the default. A blank id counts as absent at both
// of the first two steps, and so does a number in the payload.
TEST_F(NativeBridgeTest, ConnectionIdPayloadThenServeChildThenDefault) {
  EXPECT_EQ(ResolveConnectionId(Json::object(), *sidecar_, "local"), "local");
  EXPECT_EQ(ResolveConnectionId(Json::object(), *sidecar_, ""), "");
  RecordServeChild("   ");
  EXPECT_EQ(ResolveConnectionId(Json::object(), *sidecar_, "local"), "local");
  RecordServeChild(" conn-7 ");
  // The recorded id is returned with its spaces, whereas the payload's id below is trimmed.
  EXPECT_EQ(ResolveConnectionId(Json::object(), *sidecar_, ""), " conn-7 ");
  EXPECT_EQ(ResolveConnectionId(Json{{"connection_id", "\tmine "}}, *sidecar_, ""), "mine");
  EXPECT_EQ(ResolveConnectionId(Json{{"connection_id", " "}}, *sidecar_, ""), " conn-7 ");
  EXPECT_EQ(ResolveConnectionId(Json{{"connection_id", 5}}, *sidecar_, ""), " conn-7 ");
}

}  // namespace
}  // namespace tolv::shell
