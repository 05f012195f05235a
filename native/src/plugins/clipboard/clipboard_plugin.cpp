#include "plugins/clipboard/clipboard_plugin.hpp"

#include <algorithm>

#include "logging/logging.hpp"
#include "plugins/clipboard/image_capture.hpp"
#include "plugins/clipboard/task_queue.hpp"

namespace quillory {

namespace {

void put_u32_le(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

Reply answer(const VoidResult& r) { return r ? Reply::null() : Reply::fail(r.failure()); }

}  // namespace

Bytes encode_image_answer(ClipboardImage image) {
  std::uint8_t header[8];
  put_u32_le(header, image.width);
  put_u32_le(header + 4, image.height);
  // The pixels become the answer: with spare capacity (the decoder leaves some) the header goes in
  // front in place, so a large image is neither copied nor allocated twice.
  Bytes out = std::move(image.rgba);
  out.insert(out.begin(), header, header + sizeof header);
  return out;
}

ClipboardManagerPlugin::ClipboardManagerPlugin(std::shared_ptr<ClipboardService> service)
    : service_(service ? std::move(service) : make_system_clipboard()),
      worker_(std::make_shared<TaskQueue>()),
      kept_(std::make_shared<KeptOriginals>()) {
  // The poll that finds a new image makes its thumbnail while decoding it.
  service_->set_row_sinks(thumbnail_rows());
  service_->set_kept_listener([](const VoidResult& kept) {
    if (kept)
      log_lib().info("[CLIPBOARD] The clipboard's owner went away; its content stays on the clipboard");
    else
      log_lib().warn("[CLIPBOARD] The clipboard's owner went away; its content could not be kept: {}", kept.error());
  });
}

ClipboardManagerPlugin::~ClipboardManagerPlugin() {
  // The program ends: what it serves on the clipboard would go with it, unless the desktop's
  // clipboard manager takes it over.
  auto handed = service_->hand_over_to_manager(kHandOverLimit);
  if (!handed)
    log_lib().warn("[CLIPBOARD] The clipboard manager did not take over the clipboard: {}", handed.error());
  else if (*handed)
    log_lib().info("[CLIPBOARD] Handed the clipboard content over to the desktop's clipboard manager");
}

VoidResult ClipboardManagerPlugin::initialize(AppHandle& app) {
  app.manage<ClipboardService>(service_);
  return {};
}

void ClipboardManagerPlugin::register_commands(CommandRegistry& registry) {
  auto service = service_;
  auto worker = worker_;
  // Each command answers from the worker; Responder is safe from any thread.
  auto on_worker = [worker](Invocation inv, std::function<Reply(Invocation&)> body) {
    auto shared = std::make_shared<Invocation>(std::move(inv));
    worker->post([shared, body = std::move(body)] {
      Reply reply = Reply::fail("The clipboard operation failed");
      try {
        reply = body(*shared);
      } catch (const std::exception& e) {
        reply = Reply::fail(std::string("The clipboard operation failed: ") + e.what());
      }
      shared->respond(std::move(reply));
    });
  };

  registry.add(name(), "read_text", [service, on_worker](Invocation inv) {
    on_worker(std::move(inv), [service](Invocation&) {
      auto text = service->read_text();
      return text ? Reply::json(*text) : Reply::fail(text.failure());
    });
  });

  // {form: "capture"}: what the history keeps of the image (see image_capture.hpp), answered at
  // once as {header..., thumbnail, original}; the full-size file stays here under the ticket
  // `original`. The page fetches its data URL part after part with {form: "original", ticket,
  // part}, lets one go with {form: "release", ticket}, and says which it still holds with
  // {form: "retain", tickets, upTo}. Without `form`: the pixels.
  registry.add(name(), "read_image", [kept = kept_, service, on_worker](Invocation inv) {
    const auto form = inv.args.find("form");
    if (form == inv.args.end()) {
      return on_worker(std::move(inv), [service](Invocation&) {
        auto image = service->read_image();
        return image ? Reply::raw(encode_image_answer(std::move(*image))) : Reply::fail(image.failure());
      });
    }
    if (*form == "retain") {
      const auto tickets = inv.args.find("tickets");
      const auto up_to = inv.args.find("upTo");
      if (tickets == inv.args.end() || !tickets->is_array() ||
          !std::all_of(tickets->begin(), tickets->end(), [](const Json& t) { return t.is_string(); }))
        return inv.respond(Reply::fail(invalid_args_text("tickets", "read_image", "expected a list of strings")));
      if (up_to == inv.args.end() || !up_to->is_number_unsigned())
        return inv.respond(Reply::fail(invalid_args_text("upTo", "read_image", "expected a ticket number")));
      // Off the main thread: letting go of many files and trimming the heap take a while.
      return on_worker(std::move(inv), [kept](Invocation& i) {
        const auto wanted = i.args["tickets"].get<std::vector<std::string>>();
        const std::size_t released = kept->retain(wanted, i.args["upTo"].get<std::uint64_t>());
        if (released > 0) log_lib().debug("[CLIPBOARD] Let go of {} full-size images; {} held", released, kept->held());
        return Reply::null();
      });
    }
    if (*form == "original" || *form == "release") {
      const auto ticket = inv.args.find("ticket");
      const auto part = inv.args.find("part");
      if (ticket == inv.args.end() || !ticket->is_string())
        return inv.respond(Reply::fail(invalid_args_text("ticket", "read_image", "expected a string")));
      // The page will not fetch it (the image was no news): the host lets it go now.
      if (*form == "release") {
        kept->release(ticket->get<std::string>());
        return inv.respond(Reply::null());
      }
      if (part == inv.args.end() || !part->is_number_integer() || part->get<std::int64_t>() < 0)
        return inv.respond(Reply::fail(invalid_args_text("part", "read_image", "expected a part number")));
      return on_worker(std::move(inv), [kept, t = ticket->get<std::string>(), n = part->get<std::uint64_t>()](Invocation&) {
        auto text = kept->part(t, n);
        return text ? Reply::json(std::move(*text)) : Reply::fail(text.error());
      });
    }
    if (*form != "capture")
      return inv.respond(Reply::fail(
          invalid_args_text("form", "read_image", "expected \"capture\", \"original\", \"release\" or \"retain\"")));
    on_worker(std::move(inv), [kept, service](Invocation&) {
      auto file = service->read_image_file();
      if (!file) return Reply::fail(file.failure());
      CapturedImage captured = capture_image(std::move(*file));
      Json answer = std::move(captured.header);
      if (captured.png) {
        answer["thumbnail"] = std::move(captured.thumbnail);
        answer["original"] = kept->keep(std::move(captured.png));
      }
      return Reply::json(std::move(answer));
    });
  });

  registry.add(name(), "write_text", [service, on_worker](Invocation inv) {
    auto it = inv.args.find("text");
    if (inv.has_body)
      return inv.respond(Reply::fail(invalid_args_text(
          "text", "write_text", "command write_text expected a value for key text but the IPC call used a bytes payload")));
    if (it == inv.args.end())
      return inv.respond(
          Reply::fail(invalid_args_text("text", "write_text", "command write_text missing required key text")));
    if (!it->is_string())
      return inv.respond(
          Reply::fail(invalid_args_text("text", "write_text", "invalid type: " + it->dump() + ", expected a string")));
    on_worker(std::move(inv), [service](Invocation& i) {
      return answer(service->write_text(i.args["text"].get_ref<const std::string&>()));
    });
  });

  // The PNG file as the request body, or {ticket}: a full-size image the host keeps.
  registry.add(name(), "write_image", [kept = kept_, service, on_worker](Invocation inv) {
    if (!inv.has_body) {
      const auto ticket = inv.args.find("ticket");
      if (ticket == inv.args.end())
        return inv.respond(Reply::fail(invalid_args_text(
            "image", "write_image", "command write_image expects the PNG file bytes as the request body")));
      if (!ticket->is_string())
        return inv.respond(Reply::fail(invalid_args_text("ticket", "write_image", "expected a string")));
      return on_worker(std::move(inv), [kept, service](Invocation& i) {
        auto png = kept->file(i.args["ticket"].get<std::string>());
        return png ? answer(service->write_image(**png)) : Reply::fail(png.error());
      });
    }
    on_worker(std::move(inv), [service](Invocation& i) { return answer(service->write_image(i.body)); });
  });

  registry.add(name(), "clear", [service, on_worker](Invocation inv) {
    on_worker(std::move(inv), [service](Invocation&) { return answer(service->clear()); });
  });
}

std::unique_ptr<Plugin> make_clipboard_plugin() { return std::make_unique<ClipboardManagerPlugin>(); }

}  // namespace quillory
