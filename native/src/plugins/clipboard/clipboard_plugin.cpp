#include "plugins/clipboard/clipboard_plugin.hpp"

#include "logging/logging.hpp"
#include "plugins/clipboard/image_capture.hpp"
#include "plugins/clipboard/task_queue.hpp"
#include "shell/api/args.hpp"

namespace quillory {

namespace {

void put_u32_le(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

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
    // The poll that finds a new image makes its thumbnail while decoding it.
    : service_(service ? std::move(service) : make_system_clipboard(thumbnail_rows())),
      worker_(std::make_shared<TaskQueue>()),
      kept_(std::make_shared<KeptOriginals>()) {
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
    const Args args(inv, "read_image");
    const Json* form = args.find("form");
    if (!form) {
      return on_worker(std::move(inv), [service](Invocation&) {
        auto image = service->read_image();
        return image ? Reply::raw(encode_image_answer(std::move(*image))) : Reply::fail(image.failure());
      });
    }
    if (*form == "retain") {
      auto tickets = args.strings("tickets", "expected a list of strings");
      if (!tickets) return inv.respond(Reply::fail(tickets.failure()));
      auto up_to = args.u64("upTo", "expected a ticket number");
      if (!up_to) return inv.respond(Reply::fail(up_to.failure()));
      // Off the main thread: letting go of many files and trimming the heap take a while.
      return on_worker(std::move(inv), [kept, wanted = std::move(*tickets), up_to = *up_to](Invocation&) {
        const std::size_t released = kept->retain(wanted, up_to);
        if (released > 0) log_lib().debug("[CLIPBOARD] Let go of {} full-size images; {} held", released, kept->held());
        return Reply::null();
      });
    }
    if (*form == "original" || *form == "release") {
      auto ticket = args.string("ticket", "expected a string");
      if (!ticket) return inv.respond(Reply::fail(ticket.failure()));
      // The page will not fetch it (the image was no news): the host lets it go now.
      if (*form == "release") {
        kept->release(*ticket);
        return inv.respond(Reply::null());
      }
      auto part = args.u64("part", "expected a part number");
      if (!part) return inv.respond(Reply::fail(part.failure()));
      return on_worker(std::move(inv), [kept, t = std::move(*ticket), n = *part](Invocation&) {
        auto text = kept->part(t, n);
        return text ? Reply::json(std::move(*text)) : Reply::fail(text.failure());
      });
    }
    if (*form != "capture")
      return inv.respond(
          Reply::fail(args.refuse("form", "expected \"capture\", \"original\", \"release\" or \"retain\"")));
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
    auto text = Args(inv, "write_text", Args::Shown::AsJson).string("text");
    if (!text) return inv.respond(Reply::fail(text.failure()));
    on_worker(std::move(inv),
              [service, text = std::move(*text)](Invocation&) { return Reply::from(service->write_text(text)); });
  });

  // The PNG file as the request body, or {ticket}: a full-size image the host keeps.
  registry.add(name(), "write_image", [kept = kept_, service, on_worker](Invocation inv) {
    if (!inv.has_body) {
      const Args args(inv, "write_image");
      if (!args.find("ticket"))
        return inv.respond(
            Reply::fail(args.refuse("image", "command write_image expects the PNG file bytes as the request body")));
      auto ticket = args.string("ticket", "expected a string");
      if (!ticket) return inv.respond(Reply::fail(ticket.failure()));
      return on_worker(std::move(inv), [kept, service, ticket = std::move(*ticket)](Invocation&) {
        auto png = kept->file(ticket);
        return png ? Reply::from(service->write_image(**png)) : Reply::fail(png.failure());
      });
    }
    on_worker(std::move(inv), [service](Invocation& i) { return Reply::from(service->write_image(i.body)); });
  });

  registry.add(name(), "clear", [service, on_worker](Invocation inv) {
    on_worker(std::move(inv), [service](Invocation&) { return Reply::from(service->clear()); });
  });
}

std::unique_ptr<Plugin> make_clipboard_plugin() { return std::make_unique<ClipboardManagerPlugin>(); }

}  // namespace quillory
