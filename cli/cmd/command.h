// The command record and the tree it forms.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cli/cmd/flags.h"
#include "shared/error.h"

namespace tessra::cmd {

class Command;

using Handler = std::function<Result<void>(Command&, const std::vector<std::string>& args)>;

// How many positional words a command accepts.
struct ArgRule {
  enum class Kind { kAny, kExactly, kAtLeast, kBetween, kNone };
  Kind kind = Kind::kAny;
  int min = 0;
  int max = 0;

  static ArgRule Exactly(int n) { return {Kind::kExactly, n, n}; }
  static ArgRule AtLeast(int n) { return {Kind::kAtLeast, n, 0}; }
  static ArgRule Between(int n, int m) { return {Kind::kBetween, n, m}; }
  static ArgRule NoPositional() { return {Kind::kNone, 0, 0}; }
};

class Command {
 public:
  struct Definition {
    std::string use;  // first word is the name, the rest follows it in the use line
    std::vector<std::string> aliases;
    std::string short_help;
    std::string long_help;
    ArgRule args;
    Handler handler;
    bool hidden = false;
    bool flags_out_of_use_line = false;
    bool flag_parsing_off = false;
  };

  explicit Command(Definition definition) : definition_(std::move(definition)) {}
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  std::string Name() const;
  const Definition& definition() const { return definition_; }
  Definition& definition() { return definition_; }
  FlagSet& flags() { return flags_; }
  const FlagSet& flags() const { return flags_; }

  Command* parent() const { return parent_; }
  // Children in attachment order.
  const std::vector<Command*>& children() const { return children_; }
  // Children sorted by name, as lists show them.
  std::vector<Command*> SortedChildren() const;
  void Attach(Command* child);
  void Detach(Command* child);
  // A child whose name or alias equals `word` exactly.
  Command* FindChild(std::string_view word) const;

  // Names from the root down, joined by single spaces ("tessra secret get").
  std::string Path() const;
  bool Runnable() const { return static_cast<bool>(definition_.handler); }
  // Not hidden, not the root's help command, and runnable or with an available child.
  bool Available() const;
  bool HasAvailableChild() const;
  bool HasVisibleFlags() const;
  // Column width of the list of this command's children.
  size_t ChildNameWidth() const;

  // Marks the root's help command, which lists of available commands skip.
  void set_help_command(Command* help) { help_command_ = help; }
  Command* help_command() const { return help_command_; }

  // The name or alias by which resolution last reached this command.
  const std::string& CalledAs() const { return called_as_; }
  void set_called_as(std::string word) { called_as_ = std::move(word); }

  // Attaches -h/--help unless the command already has a flag named "help".
  void AttachHelpFlag();

 private:
  Definition definition_;
  FlagSet flags_;
  Command* parent_ = nullptr;
  Command* help_command_ = nullptr;
  std::vector<Command*> children_;
  std::string called_as_;
};

}  // namespace tessra::cmd
