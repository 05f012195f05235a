/*
 * Turns the page's dialog commands into a checked DialogSpec and shows it as a modal dialog. Each
 * handler parses its arguments first, then looks for the app handle that initialize stores, and
 * answers the page from the dialog's callback. Bad arguments or a missing handle are answered as
 * failures without opening a dialog.
 */
#include "plugins/dialog/dialog_plugin.hpp"

#include "shell/api/args.hpp"

namespace quillory {

Result<DialogSpec> dialog_spec_from_args(const Json& json, const std::string& command, bool with_cancel) {
  const Args args(json, command);
  // Optional texts: absent or null mean "use the default".
  auto optional_text = [&args](const char* key) { return args.optional_string(key, "expected a string"); };
  DialogSpec spec;
  auto message = args.string("message", "expected a string");
  if (!message) return message.failure();
  spec.message = std::move(*message);

  auto title = optional_text("title");
  if (!title) return title.failure();
  spec.title = title->value_or("Quillory");

  auto kind = optional_text("kind");
  if (!kind) return kind.failure();
  // An absent kind counts as "info"; other texts must match exactly, so "Warning" is refused.
  const std::string k = kind->value_or("info");
  if (k == "info")
    spec.kind = DialogKind::Info;
  else if (k == "warning")
    spec.kind = DialogKind::Warning;
  else if (k == "error")
    spec.kind = DialogKind::Error;
  else
    return args.refuse("kind", "expected \"info\", \"warning\" or \"error\"");

  auto ok = optional_text("okLabel");
  if (!ok) return ok.failure();
  spec.ok_label = ok->value_or(with_cancel ? "Yes" : "OK");
  // The cancel arguments are read for `ask` alone; `message` neither checks nor rejects them.
  if (with_cancel) {
    auto cancel = optional_text("cancelLabel");
    if (!cancel) return cancel.failure();
    spec.cancel_label = cancel->value_or("No");
    auto by_default = args.optional_boolean("cancelByDefault", "expected a boolean");
    if (!by_default) return by_default.failure();
    // The outer layer is the parse result, the inner one the optional: when the argument is
    // absent, the spec keeps its own default.
    if (*by_default) spec.cancel_by_default = **by_default;
  }
  auto group = optional_text("group");
  if (!group) return group.failure();
  spec.group = group->value_or("");
  return spec;
}

void DialogPlugin::register_commands(CommandRegistry& registry) {
  for (bool with_cancel : {true, false}) {
    const std::string command = with_cancel ? "ask" : "message";
    // The command name is captured by value because the loop's string is gone by the time the
    // handler runs.
    registry.add("dialog", command, [this, command, with_cancel](Invocation inv) {
      auto spec = dialog_spec_from_args(inv.args, command, with_cancel);
      if (!spec) return inv.respond(Reply::fail(spec.failure()));
      if (!app_) return inv.respond(Reply::fail("dialogs are not available yet"));
      show_modal_dialog(*app_, std::move(*spec), [respond = inv.respond, with_cancel](bool ok) {
        respond(with_cancel ? Reply::json(ok) : Reply::null());
      });
    });
  }
}

}  // namespace quillory
