/*
 * Connects the page's store commands to one StoreService, which initialize creates and also hands
 * to the program as managed state. A handler checks its arguments, then that the service exists,
 * and turns the service's result into the reply. Loading is passed to reader_ and saving to the
 * service's own writer; the other commands are answered inside the handler.
 */
#include "plugins/store/store_plugin.hpp"

#include "shell/api/args.hpp"

namespace quillory {

namespace {

Result<StoreId> rid_arg(const Args& args) { return args.u64("rid", "expected a resource id"); }

}  // namespace

VoidResult StorePlugin::initialize(AppHandle& app) {
  service_ = std::make_shared<StoreService>(app.app_data_dir(), system_clock());
  // This returns without waiting for the file; a load of the same name that comes meanwhile waits
  // for this read instead of starting a second one.
  service_->preload(std::string(kAppStoreFile));
  app.manage<StoreService>(service_);
  return {};
}

void StorePlugin::register_commands(CommandRegistry& registry) {
  // Commands that take only the resource id.
  auto by_rid = [this, &registry](const char* command, std::function<Reply(StoreService&, StoreId)> body) {
    // The handler outlives this call, so body is moved into it. The command name is kept as a bare
    // pointer, so callers have to pass a string literal or something that lives as long.
    registry.add("store", command, [this, command, body = std::move(body)](Invocation inv) {
      auto rid = rid_arg(Args(inv, command));
      if (!rid) return inv.respond(Reply::fail(rid.failure()));
      if (!service_) return inv.respond(Reply::fail("the store service is not running"));
      inv.respond(body(*service_, *rid));
    });
  };
  // Commands that take the resource id and a key.
  auto by_key = [this, &registry](const char* command,
                                  std::function<Reply(StoreService&, StoreId, const std::string&, const Args&)> body) {
    registry.add("store", command, [this, command, body = std::move(body)](Invocation inv) {
      const Args args(inv, command);
      auto rid = rid_arg(args);
      if (!rid) return inv.respond(Reply::fail(rid.failure()));
      auto key = args.string("key", "expected a string");
      if (!key) return inv.respond(Reply::fail(key.failure()));
      if (!service_) return inv.respond(Reply::fail("the store service is not running"));
      inv.respond(body(*service_, *rid, *key, args));
    });
  };

  registry.add("store", "load", [this](Invocation inv) {
    auto path = Args(inv, "load").string("path", "expected a string");
    if (!path) return inv.respond(Reply::fail(path.failure()));
    // The posted task takes its own reference to the service and its own copy of the path, because
    // the handler has returned by the time it runs.
    if (!service_) return inv.respond(Reply::fail("the store service is not running"));
    // A large file takes a while to read and parse: not on the event loop.
    reader_.post(
        [service = service_, path = *path, respond = inv.respond] { respond(Reply::from(service->load(path))); });
  });
  registry.add("store", "get_store", [this](Invocation inv) {
    auto path = Args(inv, "get_store").string("path", "expected a string");
    if (!path) return inv.respond(Reply::fail(path.failure()));
    if (!service_) return inv.respond(Reply::fail("the store service is not running"));
    // The lookup itself does not judge names, so that happens here: a foreign name is refused,
    // while one of the program's files that is not open yet answers null.
    if (auto refusal = store_name_refusal(*path)) return inv.respond(Reply::fail(*refusal));
    auto id = service_->find(*path);
    inv.respond(id ? Reply::json(*id) : Reply::null());
  });

  by_key("get", [](StoreService& s, StoreId id, const std::string& key, const Args&) {
    auto r = s.get(id, key);
    // The flag tells a missing key from a stored null: the first answers [null, false], the second
    // [null, true].
    return r ? Reply::json(Json::array({r->first, r->second})) : Reply::fail(r.failure());
  });
  by_key("set", [](StoreService& s, StoreId id, const std::string& key, const Args& args) {
    return Reply::from(s.set(id, key, args.value("value")));
  });
  by_key("delete", [](StoreService& s, StoreId id, const std::string& key, const Args&) {
    return Reply::from(s.remove(id, key));
  });
  by_key("has",
         [](StoreService& s, StoreId id, const std::string& key, const Args&) { return Reply::from(s.has(id, key)); });
  by_rid("keys", [](StoreService& s, StoreId id) { return Reply::from(s.keys(id)); });
  by_rid("values", [](StoreService& s, StoreId id) { return Reply::from(s.values(id)); });
  by_rid("entries", [](StoreService& s, StoreId id) { return Reply::from(s.entries(id)); });
  by_rid("length", [](StoreService& s, StoreId id) { return Reply::from(s.length(id)); });
  by_rid("clear", [](StoreService& s, StoreId id) { return Reply::from(s.clear(id)); });
  by_rid("reset", [](StoreService& s, StoreId id) { return Reply::from(s.reset(id)); });
  by_rid("reload", [](StoreService& s, StoreId id) { return Reply::from(s.reload(id)); });

  // The write (with its flush to disk) runs on the store's writer thread, not the event loop.
  registry.add("store", "save", [this](Invocation inv) {
    auto rid = rid_arg(Args(inv, "save"));
    if (!rid) return inv.respond(Reply::fail(rid.failure()));
    if (!service_) return inv.respond(Reply::fail("the store service is not running"));
    // The answer may come from the writer thread after this handler has returned, so the callback
    // carries a copy of respond and nothing else of the request.
    service_->save_async(*rid, [respond = inv.respond](VoidResult r) { respond(Reply::from(r)); });
  });
}

}  // namespace quillory
