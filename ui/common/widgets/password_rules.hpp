// Named checks of an entered text (the change-ID rules, the permanent
// password rules), the chips that show which pass, and the strength of a
// password with its three-bar indicator. Strength comes from libzxcvbn; we
// keep no estimator of our own.
// Threading: GUI thread only (the rules themselves are plain and reentrant).
#pragma once

#include <QLabel>
#include <QRegularExpression>
#include <QString>
#include <QWidget>

#include <memory>
#include <vector>

namespace veltrano::ui {

class UiEngine;

class ValidationRule {
 public:
  explicit ValidationRule(QString name) : name_(std::move(name)) {}
  virtual ~ValidationRule() = default;
  const QString& name() const { return name_; }
  virtual bool validate(const QString& text) const = 0;

 private:
  QString name_;  // already translated
};

class LengthRangeValidationRule final : public ValidationRule {
 public:
  LengthRangeValidationRule(UiEngine& engine, int minLength, int maxLength);
  bool validate(const QString& text) const override;
  int minLength, maxLength;
};

class RegexValidationRule final : public ValidationRule {
 public:
  RegexValidationRule(UiEngine& engine, const QString& ruleName, const QString& pattern);
  bool validate(const QString& text) const override;

 private:
  QRegularExpression pattern_;
};

class MinCharactersValidationRule final : public ValidationRule {
 public:
  MinCharactersValidationRule(UiEngine& engine, int minCount);
  bool validate(const QString& text) const override;
  int minCount;
};

class DigitValidationRule final : public ValidationRule {
 public:
  explicit DigitValidationRule(UiEngine& engine);
  bool validate(const QString& text) const override;
};

class UppercaseValidationRule final : public ValidationRule {
 public:
  explicit UppercaseValidationRule(UiEngine& engine);
  bool validate(const QString& text) const override;
};

class LowercaseValidationRule final : public ValidationRule {
 public:
  explicit LowercaseValidationRule(UiEngine& engine);
  bool validate(const QString& text) const override;
};

using ValidationRules = std::vector<std::shared_ptr<const ValidationRule>>;

// The change-ID dialog's three rules and the permanent password's four.
ValidationRules changeIdRules(UiEngine& engine);
ValidationRules permanentPasswordRules(UiEngine& engine);
// The names of the rules that fail, in rule order.
QStringList failingRuleNames(const ValidationRules& rules, const QString& text);

// One chip per rule, green when it passes for the text, red otherwise; each
// chip is a QLabel named "rule<N>" carrying the property "passed".
class ValidationRuleChips : public QWidget {
  Q_OBJECT
 public:
  explicit ValidationRuleChips(ValidationRules rules, QWidget* parent = nullptr);
  void setText(const QString& text);
  QLabel* chip(int index) const;

 private:
  ValidationRules rules_;
  std::vector<QLabel*> chips_;
};

// 0 (weakest) to 1: the estimator's bits of entropy over 64, capped at 1.
double passwordStrength(const QString& password);
enum class StrengthLevel { kEmpty, kWeak, kMedium, kStrong };
StrengthLevel strengthLevel(const QString& password);

// Three bars of 8 pixels height ("bar0".."bar2", their colour in the property
// "barColor") and the level's word ("strengthText").
class PasswordStrengthIndicator : public QWidget {
  Q_OBJECT
 public:
  explicit PasswordStrengthIndicator(UiEngine& engine, QWidget* parent = nullptr);
  void setPassword(const QString& password);
  StrengthLevel level() const { return level_; }

 private:
  UiEngine& engine_;
  std::vector<QWidget*> bars_;
  QLabel* text_;
  StrengthLevel level_ = StrengthLevel::kEmpty;
};

}  // namespace veltrano::ui
