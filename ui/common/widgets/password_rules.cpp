#include "ui/common/widgets/password_rules.hpp"

#include <QHBoxLayout>
#include <QVariant>

#include <zxcvbn.h>

#include <algorithm>

#include "ui/common/options.hpp"

namespace veltrano::ui {
namespace {

// The estimator walks every substring against its dictionaries; a pasted
// novel would stall the GUI thread, and no password needs more.
constexpr qsizetype kMaxRatedChars = 256;

bool anyCodePoint(const QString& text, bool (*test)(char32_t)) {
  const auto points = text.toUcs4();
  return std::any_of(points.begin(), points.end(), [test](uint c) { return test(c); });
}

}  // namespace

LengthRangeValidationRule::LengthRangeValidationRule(UiEngine& engine, int minL, int maxL)
    : ValidationRule(translate(engine, "length %min% to %max%")
                         .replace("%min%", QString::number(minL))
                         .replace("%max%", QString::number(maxL))),
      minLength(minL),
      maxLength(maxL) {}

bool LengthRangeValidationRule::validate(const QString& text) const {
  return text.size() >= minLength && text.size() <= maxLength;
}

RegexValidationRule::RegexValidationRule(UiEngine& engine, const QString& ruleName, const QString& pattern)
    : ValidationRule(translate(engine, ruleName)), pattern_(pattern) {}

bool RegexValidationRule::validate(const QString& text) const {
  return !text.isEmpty() && pattern_.match(text).hasMatch();
}

MinCharactersValidationRule::MinCharactersValidationRule(UiEngine& engine, int count)
    : ValidationRule(translate(engine, "length>=" + QString::number(count))), minCount(count) {}

bool MinCharactersValidationRule::validate(const QString& text) const { return text.size() >= minCount; }

DigitValidationRule::DigitValidationRule(UiEngine& engine) : ValidationRule(translate(engine, "digit")) {}

bool DigitValidationRule::validate(const QString& text) const {
  return std::any_of(text.begin(), text.end(), [](QChar c) { return c >= '0' && c <= '9'; });
}

UppercaseValidationRule::UppercaseValidationRule(UiEngine& engine) : ValidationRule(translate(engine, "uppercase")) {}

bool UppercaseValidationRule::validate(const QString& text) const {
  return anyCodePoint(text, [](char32_t c) { return QChar::toUpper(c) == c && QChar::toLower(c) != c; });
}

LowercaseValidationRule::LowercaseValidationRule(UiEngine& engine) : ValidationRule(translate(engine, "lowercase")) {}

bool LowercaseValidationRule::validate(const QString& text) const {
  return anyCodePoint(text, [](char32_t c) { return QChar::toLower(c) == c && QChar::toUpper(c) != c; });
}

ValidationRules changeIdRules(UiEngine& engine) {
  return {std::make_shared<RegexValidationRule>(engine, "starts with a letter", "^[a-zA-Z]"),
          std::make_shared<LengthRangeValidationRule>(engine, 6, 16),
          std::make_shared<RegexValidationRule>(engine, "allowed characters", "^[A-Za-z0-9_-]*$")};
}

ValidationRules permanentPasswordRules(UiEngine& engine) {
  return {std::make_shared<DigitValidationRule>(engine), std::make_shared<UppercaseValidationRule>(engine),
          std::make_shared<LowercaseValidationRule>(engine), std::make_shared<MinCharactersValidationRule>(engine, 8)};
}

QStringList failingRuleNames(const ValidationRules& rules, const QString& text) {
  QStringList out;
  for (const auto& r : rules) {
    if (!r->validate(text)) out << r->name();
  }
  return out;
}

ValidationRuleChips::ValidationRuleChips(ValidationRules rules, QWidget* parent)
    : QWidget(parent), rules_(std::move(rules)) {
  setObjectName("ruleChips");
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(4);
  for (size_t i = 0; i < rules_.size(); ++i) {
    auto* l = new QLabel(rules_[i]->name());
    l->setTextFormat(Qt::PlainText);
    l->setObjectName(QString("rule%1").arg(i));
    row->addWidget(l);
    chips_.push_back(l);
  }
  row->addStretch(1);
  setText({});
}

void ValidationRuleChips::setText(const QString& text) {
  for (size_t i = 0; i < rules_.size(); ++i) {
    const bool ok = rules_[i]->validate(text);
    chips_[i]->setProperty("passed", ok);
    chips_[i]->setStyleSheet(ok ? "color:#0A9471;background:#D0F7ED;border-radius:4px;padding:2px 6px;"
                                : "color:#C6569D;background:#F7CDE8;border-radius:4px;padding:2px 6px;");
  }
}

QLabel* ValidationRuleChips::chip(int index) const {
  return index >= 0 && static_cast<size_t>(index) < chips_.size() ? chips_[index] : nullptr;
}

double passwordStrength(const QString& password) {
  if (password.isEmpty()) return 0;
  const QByteArray utf8 = password.left(kMaxRatedChars).toUtf8();
  const double bits = ZxcvbnMatch(utf8.constData(), nullptr, nullptr);
  return std::clamp(bits / 64.0, 0.0, 1.0);
}

StrengthLevel strengthLevel(const QString& password) {
  if (password.isEmpty()) return StrengthLevel::kEmpty;
  const double s = passwordStrength(password);
  if (s < 0.33) return StrengthLevel::kWeak;
  if (s < 0.67) return StrengthLevel::kMedium;
  return StrengthLevel::kStrong;
}

PasswordStrengthIndicator::PasswordStrengthIndicator(UiEngine& engine, QWidget* parent)
    : QWidget(parent), engine_(engine) {
  setObjectName("passwordStrength");
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(4);
  for (int i = 0; i < 3; ++i) {
    auto* bar = new QWidget();
    bar->setObjectName(QString("bar%1").arg(i));
    bar->setFixedHeight(8);
    bar->setAttribute(Qt::WA_StyledBackground);
    row->addWidget(bar, 1);
    bars_.push_back(bar);
  }
  text_ = new QLabel();
  text_->setObjectName("strengthText");
  text_->setTextFormat(Qt::PlainText);
  row->addWidget(text_);
  setPassword({});
}

void PasswordStrengthIndicator::setPassword(const QString& password) {
  level_ = strengthLevel(password);
  static const char* const kGrey = "#9E9E9E";
  const char* lit = kGrey;
  int litCount = 0;
  QString word;
  switch (level_) {
    case StrengthLevel::kEmpty: break;
    case StrengthLevel::kWeak: lit = "#FFC107", litCount = 1, word = "Weak"; break;
    case StrengthLevel::kMedium: lit = "#2196F3", litCount = 2, word = "Medium"; break;
    case StrengthLevel::kStrong: lit = "#4CAF50", litCount = 3, word = "Strong"; break;
  }
  for (int i = 0; i < 3; ++i) {
    const char* c = i < litCount ? lit : kGrey;
    bars_[i]->setProperty("barColor", QString(c));
    bars_[i]->setStyleSheet(QString("background:%1;").arg(c));
  }
  text_->setText(word.isEmpty() ? QString() : translate(engine_, word));
  text_->setVisible(!word.isEmpty());
  // The word sits 8 pixels from the bars; without a word there is no gap.
  text_->setContentsMargins(word.isEmpty() ? 0 : 4, 0, 0, 0);
}

}  // namespace veltrano::ui
