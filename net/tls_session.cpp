#include "net/tls_session.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sys/errno_text.h"

namespace tls {
namespace {

constexpr const char* kModuleFile = "libdl_tls.so";

// The folder of the running program, or "" when it cannot be told.
std::string programFolder() {
  std::vector<char> path(PATH_MAX + 1);
  ssize_t length = ::readlink("/proc/self/exe", path.data(), path.size() - 1);
  if (length <= 0) return std::string();
  std::string text(path.data(), static_cast<std::size_t>(length));
  std::size_t slash = text.rfind('/');
  return slash == std::string::npos ? std::string() : text.substr(0, slash);
}

#ifdef DLT_TLS_MODULE_DIR_FROM_BINDIR
// FOLDER/RELATIVE with each leading "../" of RELATIVE taken off FOLDER: /usr/bin and
// ../lib/x86_64-linux-gnu/device_login give /usr/lib/x86_64-linux-gnu/device_login, the path
// an error message then names.
std::string pathFrom(std::string folder, std::string_view relative) {
  while (relative.starts_with("../")) {
    std::size_t slash = folder.rfind('/');
    if (slash == std::string::npos || slash == 0) break;
    folder.erase(slash);
    relative.remove_prefix(3);
  }
  return folder + "/" + std::string(relative);
}
#endif

struct Module {
  const dlt_tls_api* api = nullptr;
  std::string failure;  // why no module could be loaded
};

Module loadModule() {
  std::vector<std::string> candidates;
  if (std::string folder = programFolder(); !folder.empty()) {
    candidates.push_back(folder + "/" + kModuleFile);
#ifdef DLT_TLS_MODULE_DIR_FROM_BINDIR
    // An installed program: the module's folder seen from the programs' folder, whatever
    // prefix the tree was installed under (a package installs under /usr).
    candidates.push_back(pathFrom(folder, DLT_TLS_MODULE_DIR_FROM_BINDIR) + "/" + kModuleFile);
#endif
  }
#ifdef DLT_TLS_MODULE_DIR
  candidates.push_back(std::string(DLT_TLS_MODULE_DIR) + "/" + kModuleFile);
#endif
  Module module;
  std::string reasons;
  for (const std::string& path : candidates) {
    // The module stays loaded for the life of the process.
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    const char* why = handle == nullptr ? ::dlerror() : nullptr;
    if (handle != nullptr) {
      auto entry = reinterpret_cast<dlt_tls_entry>(::dlsym(handle, DLT_TLS_ENTRY_SYMBOL));
      const dlt_tls_api* api = entry != nullptr ? entry() : nullptr;
      if (api != nullptr && api->abi_version == DLT_TLS_ABI_VERSION) {
        module.api = api;
        return module;
      }
      why = "not a TLS module of this version";
    }
    if (!reasons.empty()) reasons += "; ";
    reasons += why != nullptr ? why : path + ": unknown failure";
  }
  module.failure = "tls: TLS support is not available: cannot load " + std::string(kModuleFile) +
                   " (" + (reasons.empty() ? "no place to look for it" : reasons) + ")";
  return module;
}

// Loaded once per process; the outcome is kept, failure included.
const Module& module() {
  static const Module loaded = loadModule();
  return loaded;
}

Error errorFrom(const dlt_tls_error& error) {
  if (error.failure == DLT_TLS_FAILURE_SYSTEM)
    return Error(ErrorKind::connect, errnoText(error.system_errno));
  if (error.failure == DLT_TLS_FAILURE_PASSPHRASE || error.failure == DLT_TLS_FAILURE_NOT_OFFERED)
    return Error(ErrorKind::usage, error.text);
  if (std::string_view(error.text) == "out of memory") return Error(ErrorKind::memory, error.text);
  return Error(ErrorKind::tls, error.text);
}

// An error for a step of a session: the module fills it whenever it answers DLT_TLS_FAILED,
// so only its kind and text are cleared, not its kilobyte (reads and writes are hot).
dlt_tls_error stepError() {
  dlt_tls_error error;
  error.failure = DLT_TLS_FAILURE_TLS;
  error.system_errno = 0;
  error.text[0] = '\0';
  return error;
}

}  // namespace

Result<Context> Context::create(const Settings& settings) {
  const Module& loaded = module();
  if (loaded.api == nullptr) return Error(ErrorKind::tls, loaded.failure);
  dlt_tls_error error{};
  dlt_tls_context* made =
      loaded.api->context_new(settings.caFile.empty() ? nullptr : settings.caFile.c_str(),
                              settings.insecure ? 0 : 1, &error);
  if (made == nullptr) return errorFrom(error);
  switch (settings.versions) {
    case Settings::Versions::current:
      break;
    case Settings::Versions::only1_0:
      loaded.api->context_offer_versions(made, DLT_TLS_VERSIONS_ONLY_1_0);
      break;
    case Settings::Versions::only1_1:
      loaded.api->context_offer_versions(made, DLT_TLS_VERSIONS_ONLY_1_1);
      break;
  }
  if (settings.offerHttp2) loaded.api->context_offer_h2(made, 1);
  Result<Context> adopted = adopt(loaded.api, made);
  if (!adopted.ok()) return adopted;
  const dlt_tls_api* api = loaded.api;
  Context context = std::move(adopted.value);
  if (!settings.certFile.empty()) {
    const std::string& keyFile = settings.keyFile.empty() ? settings.certFile : settings.keyFile;
    if (api->context_client_certificate(
            made, settings.certFile.c_str(), keyFile.c_str(), settings.pkcs12 ? 1 : 0,
            settings.passphrase.empty() ? nullptr : settings.passphrase.c_str(), &error) != 0) {
      return errorFrom(error);
    }
  }
  return context;
}

Result<Context> Context::createServer(const ServerSettings& settings) {
  const Module& loaded = module();
  if (loaded.api == nullptr) return Error(ErrorKind::tls, loaded.failure);
  dlt_tls_error error{};
  dlt_tls_context* made = loaded.api->server_context_new(
      settings.certificate.data(), settings.certificate.size(), settings.key.data(),
      settings.key.size(), settings.clientCa.empty() ? nullptr : settings.clientCa.data(),
      settings.clientCa.size(), settings.priorities.empty() ? nullptr : settings.priorities.c_str(),
      &error);
  if (made == nullptr) return errorFrom(error);
  return adopt(loaded.api, made);
}

Result<Context> Context::adopt(const dlt_tls_api* api, dlt_tls_context* made) {
  Context context;
  context.api_ = api;
  try {
    context.context_ =
        std::shared_ptr<dlt_tls_context>(made, [api](dlt_tls_context* c) { api->context_free(c); });
  } catch (const std::bad_alloc&) {  // shared_ptr frees `made` itself
    return Error(ErrorKind::memory, "out of memory");
  }
  return context;
}

Session Session::adopt(const Context& context, dlt_tls_session* made) {
  Session session;
  session.api_ = context.api_;
  session.context_ = context.context_;
  session.session_ = std::unique_ptr<dlt_tls_session, SessionFree>(made, SessionFree{context.api_});
  return session;
}

Result<Session> Session::accept(const Context& context, int fd) {
  if (context.api_ == nullptr) return Error(ErrorKind::tls, "tls: no TLS context");
  dlt_tls_error error{};
  dlt_tls_session* made = context.api_->server_session_new(context.context_.get(), fd, &error);
  if (made == nullptr) return errorFrom(error);
  return adopt(context, made);
}

Result<Session> Session::create(const Context& context, int fd, std::string_view host) {
  if (context.api_ == nullptr) return Error(ErrorKind::tls, "tls: no TLS context");
  dlt_tls_error error{};
  std::string hostText(host);
  dlt_tls_session* made =
      context.api_->session_new(context.context_.get(), fd, hostText.c_str(), &error);
  if (made == nullptr) return errorFrom(error);
  return adopt(context, made);
}

Status Session::outcome(int status, const dlt_tls_error& error) {
  switch (status) {
    case DLT_TLS_DONE:
      return Status::done;
    case DLT_TLS_WANT_READ:
      return Status::wantRead;
    case DLT_TLS_WANT_WRITE:
      return Status::wantWrite;
    case DLT_TLS_CLOSED:
      return Status::closed;
    default:
      error_ = errorFrom(error);
      return Status::failed;
  }
}

Status Session::handshake() {
  dlt_tls_error error = stepError();
  return outcome(api_->handshake(session_.get(), &error), error);
}

Status Session::read(char* buffer, std::size_t size, std::size_t& got) {
  dlt_tls_error error = stepError();
  got = 0;
  return outcome(api_->read(session_.get(), buffer, size, &got, &error), error);
}

Status Session::write(const char* bytes, std::size_t size, std::size_t& sent) {
  dlt_tls_error error = stepError();
  sent = 0;
  return outcome(api_->write(session_.get(), bytes, size, &sent, &error), error);
}

bool Session::pending() const {
  return api_ != nullptr && session_ && api_->pending(session_.get()) != 0;
}

void Session::closeNotify() {
  if (api_ != nullptr && session_) api_->close_notify(session_.get());
}

std::string Session::description() const {
  if (api_ == nullptr) return std::string();
  char text[256] = "";
  api_->describe(session_.get(), text, sizeof text);
  return text;
}

std::optional<std::int64_t> Session::peerNotAfter() const {
  if (api_ == nullptr || !session_) return std::nullopt;
  long long when = api_->peer_not_after(session_.get());
  if (when < 0) return std::nullopt;
  return static_cast<std::int64_t>(when);
}

std::string Session::selectedProtocol() const {
  if (api_ == nullptr || !session_) return std::string();
  char text[64] = "";
  api_->selected_protocol(session_.get(), text, sizeof text);
  return text;
}

}  // namespace tls
