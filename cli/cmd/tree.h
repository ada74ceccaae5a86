// Ownership of the command records and the constructors of each command family.
#pragma once

#include <memory>
#include <vector>

#include "cli/cmd/command.h"

namespace tessra::cmd {

// Owns every command of one process's tree; commands point at each other by raw pointer.
class Tree {
 public:
  Command* New(Command::Definition definition) {
    commands_.push_back(std::make_unique<Command>(std::move(definition)));
    return commands_.back().get();
  }

  // Storage for a family's flag values and handler state; lives as long as the tree.
  template <typename T>
  T& Keep() {
    auto kept = std::make_shared<T>();
    kept_.push_back(kept);
    return *kept;
  }

 private:
  std::vector<std::unique_ptr<Command>> commands_;
  std::vector<std::shared_ptr<void>> kept_;
};

// One constructor per command family (one source file each).
Command* NewLoginCommand(Tree& tree);
Command* NewLogoutCommand(Tree& tree);
Command* NewInitCommand(Tree& tree);
Command* NewRunCommand(Tree& tree);
Command* NewSecretCommand(Tree& tree);
Command* NewProjectCommand(Tree& tree);
Command* NewHelpCommand(Tree& tree, Command& root);
Command* NewCompletionCommand(Tree& tree);
Command* NewCompletionRequestCommand(Tree& tree, Command& root);

}  // namespace tessra::cmd
