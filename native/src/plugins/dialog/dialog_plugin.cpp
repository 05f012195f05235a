#include "plugins/dialog/dialog_plugin.hpp"

namespace quillory {

namespace {

// Optional text arguments: absent or null mean "use the default".
Result<std::optional<std::string>> optional_text(const Json& args, const char* key, const std::string& command) {
  auto it = args.find(key);
  if (it == args.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string()) return make_error(invalid_args_text(key, command, "expected a string"));
  return std::optional<std::string>(it->get<std::string>());
}

}  // namespace

Result<DialogSpec> dialog_spec_from_args(const Json& args, const std::string& command, bool with_cancel) {
  DialogSpec spec;
  auto message = args.find("message");
  if (message == args.end() || !message->is_string())
    return make_error(invalid_args_text("message", command, "expected a string"));
  spec.message = message->get<std::string>();

  auto title = optional_text(args, "title", command);
  if (!title) return make_error(title.error());
  spec.title = title->value_or("Quillory");

  auto kind = optional_text(args, "kind", command);
  if (!kind) return make_error(kind.error());
  const std::string k = kind->value_or("info");
  if (k == "info")
    spec.kind = DialogKind::Info;
  else if (k == "warning")
    spec.kind = DialogKind::Warning;
  else if (k == "error")
    spec.kind = DialogKind::Error;
  else
    return make_error(invalid_args_text("kind", command, "expected \"info\", \"warning\" or \"error\""));

  auto ok = optional_text(args, "okLabel", command);
  if (!ok) return make_error(ok.error());
  spec.ok_label = ok->value_or(with_cancel ? "Yes" : "OK");
  if (with_cancel) {
    auto cancel = optional_text(args, "cancelLabel", command);
    if (!cancel) return make_error(cancel.error());
    spec.cancel_label = cancel->value_or("No");
    auto by_default = args.find("cancelByDefault");
    if (by_default != args.end() && !by_default->is_null()) {
      if (!by_default->is_boolean()) return make_error(invalid_args_text("cancelByDefault", command, "expected a boolean"));
      spec.cancel_by_default = by_default->get<bool>();
    }
  }
  auto group = optional_text(args, "group", command);
  if (!group) return make_error(group.error());
  spec.group = group->value_or("");
  return spec;
}

void DialogPlugin::register_commands(CommandRegistry& registry) {
  for (bool with_cancel : {true, false}) {
    const std::string command = with_cancel ? "ask" : "message";
    registry.add("dialog", command, [this, command, with_cancel](Invocation inv) {
      auto spec = dialog_spec_from_args(inv.args, command, with_cancel);
      if (!spec) return inv.respond(Reply::fail(spec.error()));
      if (!app_) return inv.respond(Reply::fail("dialogs are not available yet"));
      show_modal_dialog(*app_, std::move(*spec), [respond = inv.respond, with_cancel](bool ok) {
        respond(with_cancel ? Reply::json(ok) : Reply::null());
      });
    });
  }
}

}  // namespace quillory
