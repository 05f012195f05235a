#include "plugins/store/store_plugin.hpp"

namespace quillory {

namespace {

std::optional<StoreId> rid_arg(const Invocation& inv) {
  auto it = inv.args.find("rid");
  if (it == inv.args.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<StoreId>();
}

const std::string* string_arg(const Invocation& inv, const char* key) {
  auto it = inv.args.find(key);
  if (it == inv.args.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

template <class T>
Reply to_reply(const Result<T>& r) {
  return r ? Reply::json(Json(*r)) : Reply::fail(r.error());
}
Reply to_reply(const VoidResult& r) { return r ? Reply::null() : Reply::fail(r.error()); }

}  // namespace

VoidResult StorePlugin::initialize(AppHandle& app) {
  service_ = std::make_shared<StoreService>(app.app_data_dir(), system_clock());
  service_->preload(std::string(kAppStoreFile));
  app.manage<StoreService>(service_);
  return {};
}

void StorePlugin::register_commands(CommandRegistry& registry) {
  // Commands that take only the resource id.
  auto by_rid = [this, &registry](const char* command, std::function<Reply(StoreService&, StoreId)> body) {
    registry.add("store", command, [this, command, body = std::move(body)](Invocation inv) {
      auto rid = rid_arg(inv);
      if (!rid) return inv.respond(Reply::fail(invalid_args_text("rid", command, "expected a resource id")));
      if (!service_) return inv.respond(Reply::fail("the store service is not running"));
      inv.respond(body(*service_, *rid));
    });
  };
  // Commands that take the resource id and a key.
  auto by_key = [this, &registry](const char* command,
                                  std::function<Reply(StoreService&, StoreId, const std::string&, const Invocation&)> body) {
    registry.add("store", command, [this, command, body = std::move(body)](Invocation inv) {
      auto rid = rid_arg(inv);
      if (!rid) return inv.respond(Reply::fail(invalid_args_text("rid", command, "expected a resource id")));
      const std::string* key = string_arg(inv, "key");
      if (!key) return inv.respond(Reply::fail(invalid_args_text("key", command, "expected a string")));
      if (!service_) return inv.respond(Reply::fail("the store service is not running"));
      inv.respond(body(*service_, *rid, *key, inv));
    });
  };

  registry.add("store", "load", [this](Invocation inv) {
    const std::string* path = string_arg(inv, "path");
    if (!path) return inv.respond(Reply::fail(invalid_args_text("path", "load", "expected a string")));
    if (!service_) return inv.respond(Reply::fail("the store service is not running"));
    // A large file takes a while to read and parse: not on the event loop.
    reader_.post([service = service_, path = *path, respond = inv.respond] { respond(to_reply(service->load(path))); });
  });
  registry.add("store", "get_store", [this](Invocation inv) {
    const std::string* path = string_arg(inv, "path");
    if (!path) return inv.respond(Reply::fail(invalid_args_text("path", "get_store", "expected a string")));
    if (!service_) return inv.respond(Reply::fail("the store service is not running"));
    auto id = service_->find(*path);
    inv.respond(id ? Reply::json(*id) : Reply::null());
  });

  by_key("get", [](StoreService& s, StoreId id, const std::string& key, const Invocation&) {
    auto r = s.get(id, key);
    return r ? Reply::json(Json::array({r->first, r->second})) : Reply::fail(r.error());
  });
  by_key("set", [](StoreService& s, StoreId id, const std::string& key, const Invocation& inv) {
    auto it = inv.args.find("value");
    return to_reply(s.set(id, key, it == inv.args.end() ? Json() : *it));
  });
  by_key("delete", [](StoreService& s, StoreId id, const std::string& key, const Invocation&) {
    return to_reply(s.remove(id, key));
  });
  by_key("has", [](StoreService& s, StoreId id, const std::string& key, const Invocation&) {
    return to_reply(s.has(id, key));
  });
  by_rid("keys", [](StoreService& s, StoreId id) { return to_reply(s.keys(id)); });
  by_rid("values", [](StoreService& s, StoreId id) { return to_reply(s.values(id)); });
  by_rid("entries", [](StoreService& s, StoreId id) { return to_reply(s.entries(id)); });
  by_rid("length", [](StoreService& s, StoreId id) { return to_reply(s.length(id)); });
  by_rid("clear", [](StoreService& s, StoreId id) { return to_reply(s.clear(id)); });
  by_rid("reset", [](StoreService& s, StoreId id) { return to_reply(s.reset(id)); });
  by_rid("reload", [](StoreService& s, StoreId id) { return to_reply(s.reload(id)); });

  // The write (with its flush to disk) runs on the store's writer thread, not the event loop.
  registry.add("store", "save", [this](Invocation inv) {
    auto rid = rid_arg(inv);
    if (!rid) return inv.respond(Reply::fail(invalid_args_text("rid", "save", "expected a resource id")));
    if (!service_) return inv.respond(Reply::fail("the store service is not running"));
    service_->save_async(*rid, [respond = inv.respond](VoidResult r) { respond(to_reply(r)); });
  });
}

}  // namespace quillory
