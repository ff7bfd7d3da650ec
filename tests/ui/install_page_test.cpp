// The install page over a recording core: the folder warning and its
// confirmation, the options text, the printer check and the busy states.
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <fstream>

#include "tests/ui/ui_fixture.hpp"
#include "ui/desktop/pages/install_page.hpp"

namespace veltrano::ui::testing {
namespace {

class InstallPageTest : public UiFixture {
 protected:
  InstallPageTest() {
    core.answers["install_install_path"] = QString();
    core.answers["install_install_options"] = QString("{}");
  }
  std::unique_ptr<InstallPage> make() {
    auto p = std::make_unique<InstallPage>(engine);
    p->show();
    settle();
    return p;
  }
  QPushButton* pageButton(InstallPage& p, const QString& name) { return p.findChild<QPushButton*>(name); }
  QTemporaryDir dir;
};

TEST_F(InstallPageTest, ANonEmptyFolderShowsTheOrangeTipAndAsksBeforeInstalling) {
  std::ofstream(dir.filePath("old.txt").toStdString()) << "x";
  auto page = make();
  page->chooseDirectory = [this](const QString&) { return dir.path(); };
  // The chosen folder gets the application's name: an empty new folder inside.
  QTest::mouseClick(pageButton(*page, "Change Path"), Qt::LeftButton);
  EXPECT_EQ(page->findChild<QLineEdit*>("installPath")->text(), dir.filePath("Veltrano"));
  settle();
  auto* warn = page->findChild<InstallDirectoryWarning*>();
  EXPECT_FALSE(warn->isVisible());

  page->setPath(dir.path());
  settle();
  warn = page->findChild<InstallDirectoryWarning*>();
  ASSERT_NE(warn, nullptr);
  EXPECT_TRUE(warn->isVisible());
  EXPECT_EQ(warn->text(), "install-directory-not-empty-tip");
  EXPECT_TRUE(warn->styleSheet().contains("orange"));

  QTest::mouseClick(pageButton(*page, "Accept and Install"), Qt::LeftButton);
  ASSERT_TRUE(dialogs->existing("install-directory-warning"));
  EXPECT_FALSE(page->buttonsEnabled());
  QTest::mouseClick(button("install-directory-warning", "Cancel"), Qt::LeftButton);
  settle();
  EXPECT_TRUE(page->buttonsEnabled());
  EXPECT_TRUE(core.argsOf("install_install_me").empty());

  QTest::mouseClick(pageButton(*page, "Accept and Install"), Qt::LeftButton);
  QTest::mouseClick(button("install-directory-warning", "Continue"), Qt::LeftButton);
  settle();
  ASSERT_EQ(core.argsOf("install_install_me").size(), 1u);
  EXPECT_EQ(core.argsOf("install_install_me")[0], (QVariantList{" startmenu desktopicon", dir.path()}));
  EXPECT_FALSE(pageButton(*page, "Cancel")->isEnabled());
  EXPECT_TRUE(page->findChild<QProgressBar*>("installProgress")->isVisible());
}

TEST_F(InstallPageTest, OptionsTextAndTheSavedOptions) {
  EXPECT_EQ(installOptionsText(true, true, true), " startmenu desktopicon printer");
  EXPECT_EQ(installOptionsText(false, true, false), " desktopicon");
  EXPECT_EQ(installOptionsText(false, false, false), "");
  core.answers["install_install_options"] = QString(R"({"STARTMENUSHORTCUTS":"0","DESKTOPSHORTCUTS":"1"})");
  auto page = make();
  EXPECT_FALSE(page->findChild<QCheckBox*>("startMenu")->isChecked());
  EXPECT_TRUE(page->findChild<QCheckBox*>("desktopIcon")->isChecked());
  EXPECT_FALSE(page->findChild<QCheckBox*>("printer")->isChecked());
  // An empty proposed folder needs no confirmation.
  QTest::mouseClick(pageButton(*page, "Accept and Install"), Qt::LeftButton);
  settle();
  EXPECT_EQ(core.argsOf("install_install_me").at(0), (QVariantList{" desktopicon", ""}));
}

TEST_F(InstallPageTest, ARefusedInstallIsShownAndGivesTheButtonsBack) {
  core.failures["install_install_me"] = "Installing from the application is not offered";
  auto page = make();
  QTest::mouseClick(pageButton(*page, "Accept and Install"), Qt::LeftButton);
  settle();
  ASSERT_EQ(core.argsOf("install_install_me").size(), 1u);
  ASSERT_TRUE(dialogs->existing("install-error"));
  EXPECT_EQ(dialogs->view("install-error")->findChild<QLabel*>("dialogText")->text(),
            "Installing from the application is not offered");
  EXPECT_FALSE(page->findChild<QProgressBar*>("installProgress")->isVisible());
  EXPECT_TRUE(page->buttonsEnabled());
  EXPECT_TRUE(pageButton(*page, "Cancel")->isEnabled());
}

TEST_F(InstallPageTest, ThePrinterCheckHoldsTheButtonsAndATimeOutClearsTheOption) {
  core.answers["install_install_options"] = QString(R"({"PRINTER":"1"})");
  core.common["is-printer-installed"] = "true";
  {
    InstallPage page(engine);
    EXPECT_FALSE(page.buttonsEnabled());
    settle();
    EXPECT_TRUE(page.findChild<QCheckBox*>("printer")->isChecked());
    EXPECT_TRUE(page.buttonsEnabled());
  }
  // The answer comes after the 5 s: the option is cleared and stays so.
  InstallPage page(engine);
  clock.advance(kPrinterCheckTimeoutMs);
  EXPECT_FALSE(page.findChild<QCheckBox*>("printer")->isChecked());
  EXPECT_TRUE(page.buttonsEnabled());
  settle();
  EXPECT_FALSE(page.findChild<QCheckBox*>("printer")->isChecked());
}

TEST_F(InstallPageTest, RunWithoutInstallIsHiddenWhenTheCoreSaysSo) {
  core.answers["install_show_run_without_install"] = true;
  auto page = make();
  EXPECT_FALSE(pageButton(*page, "Run without install")->isVisible());
}

}  // namespace
}  // namespace veltrano::ui::testing
