#include "approval_dialog.h"

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSpinBox>
#include <QTest>
#include <QTimer>
#include <QWheelEvent>
#include <gtest/gtest.h>

#include <functional>

#include "widgets.h"

namespace tolvane::client::ui {
namespace {

// Runs `act` on the dialog once the modal loop of ask_session_permissions is running, so that
// the answer travels the same way as a person's click.
std::optional<ApprovalDecision> ask_and(const std::function<void(ApprovalDialog&)>& act) {
  QWidget parent;
  parent.resize(400, 300);
  parent.show();
  bool acted = false;
  std::function<void()> poll;
  poll = [&] {
    auto* dialog = qobject_cast<ApprovalDialog*>(QApplication::activeModalWidget());
    if (!dialog) {
      QTimer::singleShot(10, poll);
      return;
    }
    acted = true;
    act(*dialog);
    if (dialog->isVisible()) {  // a failed step inside `act` must not leave the loop hanging
      ADD_FAILURE() << "the dialog is still open";
      dialog->reject();
    }
  };
  QTimer::singleShot(0, poll);
  auto decision = ask_session_permissions(&parent, QStringLiteral("/nonexistent"));
  EXPECT_TRUE(acted);
  return decision;
}

TEST(ApprovalDialog, AllowUntouchedGivesTheDefaults) {
  const auto decision = ask_and([](ApprovalDialog& d) { QTest::mouseClick(d.allow_button(), Qt::LeftButton); });
  ASSERT_TRUE(decision.has_value());
  EXPECT_EQ(decision->permissions, (Permissions{true, true, true, false, false}));
  EXPECT_TRUE(decision->keep_approved);
  EXPECT_FALSE(decision->trust_device);
}

TEST(ApprovalDialog, AllowReturnsTheChosenBoxes) {
  // Each row flips some boxes by clicking them (or their labels) before "Allow session".
  struct Case {
    std::vector<const char*> flip;
    bool through_label;
    Permissions permissions;
    bool keep;
    bool trust;
  };
  const Case cases[] = {
      {{"files", "audio"}, false, {true, true, true, true, true}, true, false},
      {{"control", "chat"}, false, {true, false, false, false, false}, true, false},
      {{"keep_approved", "trust_device"}, false, {true, true, true, false, false}, false, true},
      {{"trust_device", "files"}, true, {true, true, true, true, false}, true, true},
      // The view box is disabled: neither it nor its label changes anything.
      {{"view"}, false, {true, true, true, false, false}, true, false},
      {{"view"}, true, {true, true, true, false, false}, true, false},
  };
  for (const Case& c : cases) {
    const auto decision = ask_and([&](ApprovalDialog& d) {
      for (const char* member : c.flip) {
        QCheckBox* box = d.option(member);
        ASSERT_NE(box, nullptr) << member;
        if (c.through_label) {
          auto* option = qobject_cast<CheckOption*>(box->parentWidget());
          ASSERT_NE(option, nullptr);
          QTest::mouseClick(option->label(), Qt::LeftButton);
        } else {
          QTest::mouseClick(box, Qt::LeftButton);
        }
      }
      QTest::mouseClick(d.allow_button(), Qt::LeftButton);
    });
    ASSERT_TRUE(decision.has_value());
    EXPECT_EQ(decision->permissions, c.permissions) << c.flip.front();
    EXPECT_EQ(decision->keep_approved, c.keep) << c.flip.front();
    EXPECT_EQ(decision->trust_device, c.trust) << c.flip.front();
  }
}

TEST(ApprovalDialog, DenyAndClosingBothRefuse) {
  const std::function<void(ApprovalDialog&)> refusals[] = {
      [](ApprovalDialog& d) { QTest::mouseClick(d.deny_button(), Qt::LeftButton); },
      // The window manager's close button.
      [](ApprovalDialog& d) {
        QTest::mouseClick(d.option("files"), Qt::LeftButton);
        d.close();
      },
  };
  for (const auto& refuse : refusals) EXPECT_FALSE(ask_and(refuse).has_value());
}

TEST(ApprovalDialog, KeysDoNotAnswer) {
  // Enter and Escape would otherwise allow (default button) or deny: neither may answer.
  int still_open = 0;
  const auto decision = ask_and([&](ApprovalDialog& d) {
    d.allow_button()->setFocus();
    QTest::keyClick(&d, Qt::Key_Return);
    QTest::keyClick(&d, Qt::Key_Enter);
    QTest::keyClick(&d, Qt::Key_Escape);
    if (d.isVisible()) ++still_open;
    QTest::mouseClick(d.deny_button(), Qt::LeftButton);
  });
  EXPECT_EQ(still_open, 1);
  EXPECT_FALSE(decision.has_value());
}

TEST(ApprovalDialog, GeometryFollowsTheScreen) {
  struct Case {
    QSize screen;
    QRect expected;
  };
  const Case cases[] = {
      {{1024, 768}, {217, 50, 590, 668}},
      {{1280, 820}, {345, 50, 590, 720}},
      {{1920, 1080}, {665, 180, 590, 720}},
      {{520, 600}, {10, 50, 500, 500}},
      {{400, 300}, {0, 0, 500, 500}},  // a screen smaller than the dialog: pinned to the corner
  };
  for (const Case& c : cases) EXPECT_EQ(approval_dialog_geometry(c.screen), c.expected) << c.screen.width();

  ApprovalDialog dialog(nullptr, QStringLiteral("/nonexistent"));
  EXPECT_EQ(dialog.minimumSize(), QSize(470, 500));
  EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Tolvane connection request"));
  EXPECT_EQ(dialog.objectName(), QStringLiteral("approval_dialog"));
  EXPECT_TRUE(dialog.isModal());
}

void wheel(QWidget* target, int delta) {
  const QPointF at = QPointF(target->rect().center());
  QWheelEvent event(at, target->mapToGlobal(at), QPoint(), QPoint(0, delta), Qt::NoButton, Qt::NoModifier,
                    Qt::NoScrollPhase, false);
  QApplication::sendEvent(target, &event);
}

TEST(ApprovalDialog, WheelAnywhereScrollsTheColumnWhileOpen) {
  QSpinBox elsewhere;  // another window of the application that reacts to the wheel itself
  elsewhere.setRange(0, 100);
  elsewhere.setValue(50);
  elsewhere.show();
  int down = -1, up = -1, half_notch = -1, elsewhere_while_open = -1;
  ask_and([&](ApprovalDialog& d) {
    d.resize(470, 500);  // smallest size: the column overflows and can scroll
    QApplication::processEvents();
    QScrollBar* bar = d.column()->verticalScrollBar();
    ASSERT_GT(bar->maximum(), 0);
    auto* inside = d.findChild<QLabel*>();
    bar->setValue(0);
    wheel(inside, -120);  // one notch towards the user: scroll down
    down = bar->value();
    wheel(inside, 120);
    up = bar->value();
    wheel(inside, -60);  // less than a notch is dropped
    half_notch = bar->value();
    wheel(&elsewhere, 120);
    elsewhere_while_open = elsewhere.value();
    QTest::mouseClick(d.deny_button(), Qt::LeftButton);
  });
  EXPECT_GT(down, 0);
  EXPECT_EQ(up, 0);
  EXPECT_EQ(half_notch, 0);
  EXPECT_EQ(elsewhere_while_open, 50);
  // Once the dialog is gone the wheel belongs to the other windows again.
  wheel(&elsewhere, 120);
  EXPECT_EQ(elsewhere.value(), 51);
}

}  // namespace
}  // namespace tolvane::client::ui
