// The update flow over a recording core: verification, the download dialog
// and its job queries, the failure dialogs and the cancel wait.
#include <QJsonDocument>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include "tests/ui/ui_fixture.hpp"
#include "ui/desktop/widgets/update_progress.hpp"
#include "ui/models/platform_ffi.hpp"

namespace veltrano::ui::testing {
namespace {

// The release page address handed to handleUpdate. It comes back as the end of an error dialog's
// tag and as the page that JumpLink opens.
const QString kUrl = "https://example.test/releases/v2";
// The package address the core gives once verification passes. The download and install commands
// must carry this one and not kUrl.
const QString kDownload = "https://example.test/v2.deb";

// Drives the update flow with a scripted core: a test sets `verified` and `jobState`, moves the
// clock by whole query intervals, and reads the result from the open dialogs' tags and the
// recorded main_set_common calls.
class UpdateDialogTest : public UiFixture {
 protected:
  UpdateDialogTest() {
    // The lambda captures `this` and reads the members at call time, so a test can change jobState
    // between two clock steps and the next query sees it.
    core.answer = [this](const QString& name, const QVariantList& args) -> QVariant {
      const QString a0 = args.value(0).toString();
      if (name == "main_get_common" && a0.startsWith("verified-download-url-")) return verified;
      if (name == "main_get_common_sync" && a0.startsWith("download-data-")) {
        // Counting here lets a test prove that polling stopped, or exactly how many queries a wait
        // made.
        ++queries;
        return jobState;
      }
      return {};
    };
  }
  // The core's events on the main channel.
  void event(const QJsonObject& e) {
    // The event goes in as compact JSON text, and settle() follows so that the caller can assert
    // on its effects at once.
    engine.platformFFI().onGlobalEvent(QString::fromUtf8(QJsonDocument(e).toJson(QJsonDocument::Compact)));
    settle();
  }
  // Leaves the download dialog open with job "job1" attached. It relies on `verified` holding an
  // address and not an error. The ASSERT leaves only this helper; the calling test runs on.
  void startDownload() {
    handleUpdate(engine, kUrl);
    settle();
    ASSERT_TRUE(dialogs->existing("download-update")) << dialogs->tags().join(",").toStdString();
    // This event gives the dialog its job id, which the later remove-downloader and
    // cancel-downloader commands must name.
    event({{"name", "download-new-version"}, {"id", "job1"}});
  }
  QString msgText(const QString& tag) {
    QWidget* v = dialogs->view(tag);
    if (v == nullptr) return {};
    QStringList out;
    for (auto* l : v->findChildren<QLabel*>()) out << l->text();
    return out.join("|");
  }
  // Verification passes by default; a value that starts with "error:" makes it fail.
  QString verified = kDownload;
  QString jobState;
  int queries = 0;
};

TEST_F(UpdateDialogTest, ClosingThePreparingDialogFirstEndsTheFlow) {
  handleUpdate(engine, kUrl);
  // No settle() before this check: the dialog must be up as soon as handleUpdate returns, and it
  // is closed before the verification answer is handled. That late answer must then open no dialog
  // and start no download.
  ASSERT_TRUE(dialogs->existing("verifying-update"));
  EXPECT_EQ(dialogs->view("verifying-update")->findChild<QLabel*>("verifyingText")->text(),
            "Preparing for installation ...");
  QTest::mouseClick(button("verifying-update", "Close"), Qt::LeftButton);
  settle();
  EXPECT_TRUE(dialogs->tags().isEmpty());
  EXPECT_TRUE(core.argsOf("main_set_common").empty());
}

TEST_F(UpdateDialogTest, AVerificationErrorShowsItsTextWithTheUpdateUrlAsLink) {
  verified = "error:Failed to download update metadata sidecar: 404 Not Found";
  handleUpdate(engine, kUrl);
  settle();
  ASSERT_EQ(dialogs->tags().size(), 1);
  const QString tag = dialogs->tags().first();
  EXPECT_TRUE(tag.contains("Failed to download update metadata sidecar: 404 Not Found")) << tag.toStdString();
  // The "error:" prefix only marks the answer as a failure and must not reach the user.
  EXPECT_FALSE(tag.contains("error:"));
  EXPECT_TRUE(tag.endsWith(kUrl));
  QTest::mouseClick(button(tag, "JumpLink"), Qt::LeftButton);
  EXPECT_EQ(opened, QStringList{kUrl});
}

TEST_F(UpdateDialogTest, DownloadProgressAndAFinishedTotalOfZero) {
  startDownload();
  EXPECT_EQ(core.argsOf("main_set_common").front(), (QVariantList{"download-new-version", kDownload}));
  auto* bar = dialogs->view("download-update")->findChild<QProgressBar*>("updateBar");
  jobState = R"({"total_size":200,"downloaded_size":50,"finished":false,"error":null})";
  clock.advance(kUpdateQueryMs);
  // 50 of 200 bytes is a quarter, and the bar reads 250, a quarter of 1000.
  EXPECT_EQ(bar->value(), 250);

  // A finished job with a total of zero counts as a failure: the job is removed and the error
  // dialog appears in place of the install prompt.
  jobState = R"({"total_size":0,"downloaded_size":0,"finished":true,"error":null})";
  clock.advance(kUpdateQueryMs);
  settle();
  EXPECT_EQ(core.argsOf("main_set_common").back(), (QVariantList{"remove-downloader", "job1"}));
  ASSERT_TRUE(dialogs->existing("custom-nocancel-nook-hasclose-Error-Error"));
  EXPECT_EQ(buttonNames("custom-nocancel-nook-hasclose-Error-Error"), (QStringList{"Download", "Retry", "Close"}));
  const int before = queries;
  clock.advance(kUpdateQueryMs * 3);
  EXPECT_EQ(queries, before);  // the timer stopped
}

TEST_F(UpdateDialogTest, AFinishedDownloadAsksToInstallAndAFailureComesBackAsAnError) {
  startDownload();
  jobState = R"({"total_size":100,"downloaded_size":100,"finished":true,"error":null})";
  clock.advance(kUpdateQueryMs);
  settle();
  ASSERT_EQ(dialogs->tags().size(), 1);
  const QString prompt = dialogs->tags().first();
  EXPECT_TRUE(prompt.contains("{Veltrano}-to-update-tip")) << prompt.toStdString();
  QTest::mouseClick(button(prompt, "OK"), Qt::LeftButton);
  settle();
  // OK sends the address of the downloaded package. A failed install is reported later by an event
  // with the same name, "update-me", and must end in one dialog with its text.
  EXPECT_EQ(core.argsOf("main_set_common").back(), (QVariantList{"update-me", kDownload}));
  event({{"name", "update-me"}, {"error", "disk full"}});
  ASSERT_EQ(dialogs->tags().size(), 1);
  EXPECT_TRUE(dialogs->tags().first().contains("disk full"));
}

TEST_F(UpdateDialogTest, JobErrorsAndUnreadableStates) {
  struct Case {
    QString state;
    int ticks;
  };
  // `ticks` is the query at which the error dialog must appear. A reported error ends the job at
  // the first query, while an unreadable state is put up with three times and fails at the fourth.
  for (const Case& c : {Case{"error:no space", 1}, Case{R"({"error":"http 500"})", 1}, Case{"not json", 4}}) {
    startDownload();
    jobState = c.state;
    // Stops one query short of the limit: no time at all for ticks 1, three intervals for ticks 4.
    // The single interval after the check must then bring the dialog.
    clock.advance(kUpdateQueryMs * (c.ticks - 1));
    settle();
    EXPECT_FALSE(dialogs->existing("custom-nocancel-nook-hasclose-Error-Error")) << c.state.toStdString();
    clock.advance(kUpdateQueryMs);
    settle();
    EXPECT_TRUE(dialogs->existing("custom-nocancel-nook-hasclose-Error-Error")) << c.state.toStdString();
    dialogs->dismissAll();
    settle();
  }
  // An event without an id reports its whole payload.
  handleUpdate(engine, kUrl);
  settle();
  event({{"name", "download-new-version"}, {"odd", 1}});
  EXPECT_TRUE(dialogs->existing("custom-nocancel-nook-hasclose-Error-Error"));
  // Retry starts over from verification, not from the download.
  QTest::mouseClick(button("custom-nocancel-nook-hasclose-Error-Error", "Retry"), Qt::LeftButton);
  EXPECT_TRUE(dialogs->existing("verifying-update"));
}

TEST_F(UpdateDialogTest, CancelClosesOnceTheJobIsGoneOrAfterTenTries) {
  startDownload();
  // The job never reports its end here, so only the number of tries can close the dialog.
  jobState = R"({"total_size":100,"downloaded_size":1,"finished":false,"error":null})";
  QTest::mouseClick(button("download-update", "Cancel"), Qt::LeftButton);
  settle();
  EXPECT_EQ(core.argsOf("main_set_common").back(), (QVariantList{"cancel-downloader", "job1"}));
  // Reset after the click, so that only the queries of the cancel wait count. The exact match
  // below also shows that no progress query runs beside it.
  queries = 0;
  clock.advance(kUpdateQueryMs * (kUpdateCancelTries - 1));
  settle();
  EXPECT_TRUE(dialogs->existing("download-update"));
  clock.advance(kUpdateQueryMs);
  settle();
  EXPECT_FALSE(dialogs->existing("download-update"));
  EXPECT_EQ(queries, kUpdateCancelTries);

  startDownload();
  QTest::mouseClick(button("download-update", "Cancel"), Qt::LeftButton);
  // During the wait an error answer means that the job is gone, so one interval is enough to
  // close.
  jobState = "error:Downloader not found";
  clock.advance(kUpdateQueryMs);
  settle();
  EXPECT_FALSE(dialogs->existing("download-update"));
}

}  // namespace
}  // namespace veltrano::ui::testing
