#include "cli/cmd/completion_request.h"

#include <fcntl.h>

#include <cstdlib>
#include <utility>

#include "cli/cmd/output.h"
#include "cli/cmd/resolve.h"
#include "cli/cmd/tree.h"
#include "shared/environment.h"
#include "shared/file_io.h"
#include "shared/text.h"
#include "shared/unique_fd.h"

namespace tessra::cmd {
namespace {

using Words = std::vector<std::string>;

// A list of words as "[a b c]".
std::string Bracketed(const Words& words) {
  std::string text = "[";
  for (size_t i = 0; i < words.size(); ++i) text += (i == 0 ? "" : " ") + words[i];
  return text + "]";
}

CompletionAnswer Failure(std::string message) { return {.error = std::move(message)}; }

// "--name…" or "-x…": a word that names flags, though perhaps not ones the command has.
bool LooksLikeFlag(std::string_view word) {
  return (word.size() >= 3 && word.starts_with("--")) ||
         (word.size() >= 2 && word[0] == '-' && word[1] != '-');
}

// The flag that a flag word leaves waiting for a value: the flag of "--name", or of the last
// letter of "-abc" (an earlier value-taking letter takes the rest of the group as its value,
// leaving nothing open). A name the command does not define goes to `unknown`.
Flag* OpenFlag(const FlagSet& flags, std::string_view word, std::string& unknown) {
  if (word.starts_with("--")) {
    const std::string name(word.substr(2));
    Flag* flag = flags.Lookup(name);
    if (flag == nullptr) unknown = name;
    return flag;
  }
  for (size_t i = 1; i < word.size(); ++i) {
    Flag* flag = flags.LookupShorthand(word[i]);
    if (flag == nullptr) {
      unknown = std::string(1, word[i]);
      return nullptr;
    }
    if (i + 1 == word.size()) return flag;
    if (flag->type == FlagType::kString) return nullptr;
  }
  return nullptr;
}

// The flag whose value is under the cursor.
struct ValueTarget {
  Flag* flag = nullptr;
  std::string unknown;  // the name of a flag that the command does not have
};

// A value is being typed after "--name=" (or "-x="), or as the word after a value-taking flag.
// In the second case that flag is taken off `args`, where it would fail parsing for want of
// the value that is still being typed.
ValueTarget FindValueTarget(const Command& command, Words& args, const std::string& typed) {
  if (command.definition().flag_parsing_off) return {};
  ValueTarget target;
  if (typed.starts_with('-')) {
    const size_t equals = typed.find('=');
    if (equals == std::string::npos) return {};  // a flag name, not a value
    const std::string_view flag_word = std::string_view(typed).substr(0, equals);
    if (LooksLikeFlag(flag_word)) target.flag = OpenFlag(command.flags(), flag_word, target.unknown);
    return target;
  }
  if (args.empty() || !LooksLikeFlag(args.back()) || args.back().find('=') != std::string::npos) {
    return {};
  }
  target.flag = OpenFlag(command.flags(), args.back(), target.unknown);
  if (target.flag == nullptr) return target;
  if (target.flag->type == FlagType::kBool) return {};  // takes no value: the word is an argument
  args.pop_back();
  return target;
}

// Whether a standalone "--" in `args` has ended flag parsing (rather than being a flag's
// value): an extra "--" then counts as a positional word instead of ending the flags.
bool FlagParsingEnded(FlagSet& flags, const Words& args) {
  Words probe = args;
  probe.push_back("--");
  auto with_probe = flags.Parse(probe);
  auto without = flags.Parse(args);
  return with_probe && without && with_probe->size() > without->size();
}

void AddFlagNames(const Flag& flag, const std::string& typed, Words& out) {
  const std::string long_name = "--" + flag.name;
  if (long_name.starts_with(typed)) out.push_back(long_name + "\t" + flag.help);
  if (flag.shorthand == 0) return;
  const std::string short_name = {'-', flag.shorthand};
  if (short_name.starts_with(typed)) out.push_back(short_name + "\t" + flag.help);
}

Words RequiredFlagNames(const Command& command, const std::string& typed) {
  Words names;
  for (const Flag* flag : command.flags().Sorted()) {
    if (flag->required && !flag->given) AddFlagNames(*flag, typed, names);
  }
  return names;
}

Words UnsetFlagNames(const Command& command, const std::string& typed) {
  Words names;
  for (const Flag* flag : command.flags().Sorted()) {
    if (!flag->given) AddFlagNames(*flag, typed, names);
  }
  return names;
}

bool AnyFlagGiven(const Command& command) {
  for (const Flag* flag : command.flags().Sorted()) {
    if (flag->given) return true;
  }
  return false;
}

// Children that completion offers: the available ones, and the root's help command.
bool Offered(const Command& parent, const Command* child) {
  return child->Available() || child == parent.help_command();
}

bool OffersChildren(const Command& command) {
  for (const Command* child : command.children()) {
    if (Offered(command, child)) return true;
  }
  return false;
}

Words ChildNames(const Command& command, const std::string& typed) {
  Words names;
  for (const Command* child : command.SortedChildren()) {
    if (Offered(command, child) && child->Name().starts_with(typed)) {
      names.push_back(child->Name() + "\t" + child->definition().short_help);
    }
  }
  return names;
}

bool IsCompletionFamily(const Command& root, const Command& command) {
  const Command* completion = root.FindChild("completion");
  return completion != nullptr && (&command == completion || command.parent() == completion);
}

// The scripts log to BASH_COMP_DEBUG_FILE; the program adds its error notes there too.
// A file that cannot be written is passed over: the note still reaches standard error.
void AppendToDebugFile(std::string_view text) {
  const char* path = shared::NonEmptyEnv("BASH_COMP_DEBUG_FILE");
  if (path == nullptr) return;
  const shared::UniqueFd fd(open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
  if (fd) IgnoreError(shared::WriteAll(fd.get(), text));
}

bool DescriptionsWanted(const Command& request) {
  if (request.CalledAs() == kNoDescriptionsName) return false;
  const char* setting = std::getenv("TESSRA_COMPLETION_DESCRIPTIONS");
  if (setting == nullptr) return true;
  auto enabled = ParseBool(setting);
  return !enabled || *enabled;
}

}  // namespace

CompletionAnswer Complete(Command& root, Words words) {
  const std::string typed = std::move(words.back());
  words.pop_back();
  Resolution found = Resolve(root, words);
  if (found.error) return Failure("unable to find a command for arguments: " + Bracketed(words));

  Command& command = *found.command;
  const bool parses_flags = !command.definition().flag_parsing_off;
  if (parses_flags) command.AttachHelpFlag();
  Words args = std::move(found.words);
  const ValueTarget target = FindValueTarget(command, args, typed);
  const bool flags_open = !parses_flags || !FlagParsingEnded(command.flags(), args);
  if (parses_flags) {
    auto positional = command.flags().Parse(args);
    if (!positional) {
      return Failure("Error while parsing flags from args " + Bracketed(args) + ": " +
                     positional.error().message());
    }
    args = std::move(*positional);
  }
  if (!target.unknown.empty() && flags_open) {
    return Failure("Subcommand '" + command.Name() + "' does not support flag '" +
                   target.unknown + "'");
  }

  if (const Flag* help = command.flags().Lookup("help"); help != nullptr && help->given) {
    return {.directive = kDirectiveNoFileComp};
  }
  // A flag's value: nothing to offer, so the shell may complete file names.
  if (target.flag != nullptr && flags_open) return {};

  if (flags_open && typed.starts_with('-') && typed.find('=') == std::string::npos) {
    Words names = RequiredFlagNames(command, typed);
    if (names.empty()) names = UnsetFlagNames(command, typed);
    return {.candidates = std::move(names), .directive = kDirectiveNoFileComp};
  }

  CompletionAnswer answer;
  if (target.flag == nullptr) {
    if (args.empty() && !AnyFlagGiven(command)) {
      answer.candidates = ChildNames(command, typed);
      if (OffersChildren(command)) answer.directive = kDirectiveNoFileComp;
    }
    for (std::string& name : RequiredFlagNames(command, typed)) {
      answer.candidates.push_back(std::move(name));
    }
  }
  // Commands whose arguments are known: the help command takes command names, the
  // completion commands take nothing but their own subcommands.
  if (&command == root.help_command()) {
    Resolution topic = Resolve(root, args);
    if (!topic.error) {
      for (std::string& name : ChildNames(*topic.command, typed)) {
        answer.candidates.push_back(std::move(name));
      }
    }
    answer.directive = kDirectiveNoFileComp;
  } else if (IsCompletionFamily(root, command)) {
    answer.directive = kDirectiveNoFileComp;
  }
  return answer;
}

std::string FormatAnswer(const CompletionAnswer& answer, bool descriptions) {
  std::string text;
  for (std::string_view line : answer.candidates) {
    if (!descriptions) line = line.substr(0, line.find('\t'));
    line = line.substr(0, line.find('\n'));
    text += shared::Trim(line, shared::kAsciiSpace);
    text += '\n';
  }
  return text + ":" + std::to_string(answer.directive) + "\n";
}

std::string DirectiveNames(int directive) {
  static constexpr std::pair<int, const char*> kNames[] = {
      {kDirectiveError, "Error"},
      {kDirectiveNoSpace, "NoSpace"},
      {kDirectiveNoFileComp, "NoFileCompletion"},
      {kDirectiveFilterFileExt, "FilterFileExtensions"},
      {kDirectiveFilterDirs, "DirectoriesOnly"},
      {kDirectiveKeepOrder, "KeepOrder"},
  };
  std::string names;
  for (const auto& [bit, name] : kNames) {
    if ((directive & bit) != 0) names += (names.empty() ? "" : ", ") + std::string(name);
  }
  return names.empty() ? "Default" : names;
}

Command* NewCompletionRequestCommand(Tree& tree, Command& root) {
  return tree.New({
      .use = "__complete [command-line]",
      .aliases = {std::string(kNoDescriptionsName)},
      .short_help = "Request shell completion choices for the specified command-line",
      .args = ArgRule::AtLeast(1),
      .handler =
          [&root](Command& request, const Words& words) -> Result<void> {
            // Read first: completing resolves the words again, which may reach this command.
            const bool descriptions = DescriptionsWanted(request);
            const CompletionAnswer answer = Complete(root, words);
            if (answer.error) {
              const std::string note = "[Debug] " + ("[Error] " + *answer.error + "\n");
              AppendToDebugFile(note);
              PrintError(note);
            }
            TRY(Print(FormatAnswer(answer, descriptions)));
            PrintError("Completion ended with directive: " + DirectiveNames(answer.directive) +
                       "\n");
            return {};
          },
      .hidden = true,
      .flags_out_of_use_line = true,
      .flag_parsing_off = true,
  });
}

}  // namespace tessra::cmd
