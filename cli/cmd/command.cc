/*
 * Builds the command tree: each command holds its parent and children as raw pointers, takes its
 * name from the first word of its use line, and counts as available only through a recursive check
 * of its children, so that lists and completion can skip hidden commands and the root's help
 * command.
 */
#include "cli/cmd/command.h"

#include <algorithm>

namespace tessra::cmd {

// With no space, find returns npos and the whole use line is the name.
std::string Command::Name() const { return definition_.use.substr(0, definition_.use.find(' ')); }

std::vector<Command*> Command::SortedChildren() const {
  std::vector<Command*> sorted = children_;
  // Stable, so children that share a name keep their attachment order.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](Command* a, Command* b) { return a->Name() < b->Name(); });
  return sorted;
}

void Command::Attach(Command* child) {
  child->parent_ = this;
  children_.push_back(child);
}

void Command::Detach(Command* child) {
  std::erase(children_, child);
  child->parent_ = nullptr;
  // Cleared so that the parent no longer treats a detached command as its help command.
  if (help_command_ == child) help_command_ = nullptr;
}

Command* Command::FindChild(std::string_view word) const {
  // A child's name is checked before its aliases, and the first match in attachment order wins.
  for (Command* child : children_) {
    if (child->Name() == word) return child;
    for (const std::string& alias : child->definition_.aliases) {
      if (alias == word) return child;
    }
  }
  return nullptr;
}

std::string Command::Path() const {
  return parent_ == nullptr ? Name() : parent_->Path() + " " + Name();
}

bool Command::Available() const {
  if (definition_.hidden) return false;
  if (parent_ != nullptr && parent_->help_command_ == this) return false;
  return Runnable() || HasAvailableChild();
}

bool Command::HasAvailableChild() const {
  return std::any_of(children_.begin(), children_.end(),
                     [](const Command* c) { return c->Available(); });
}

bool Command::HasVisibleFlags() const { return !flags_.empty(); }

size_t Command::ChildNameWidth() const {
  // Never less than 11 columns: children named "get" and "list" still give 11.
  size_t width = 11;
  for (const Command* child : children_) width = std::max(width, child->Name().size());
  return width;
}

void Command::AttachHelpFlag() {
  if (flags_.Lookup("help") != nullptr) return;
  flags_.AddOwnedBool("help", 'h', "help for " + Name());
}

}  // namespace tessra::cmd
