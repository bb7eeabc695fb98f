#include "shell/webview_shell.h"

#include "desktop/content_policy.h"
#include "desktop/data_dir.h"
#include "desktop/single_instance.h"
#include "base/wipe.h"

#include <boost/json/parse.hpp>

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <unistd.h>

namespace tessil {
namespace {

constexpr const char* kMessageHandler = "tessil";
// A call from the page larger than this is refused unread.
constexpr std::size_t kCallMaxBytes = 1024 * 1024;
constexpr std::string_view kNoResponse = "The Tessil application did not respond.";

// No socket can listen at port 0, so a connection there is refused at once.
constexpr const char* kUnreachableProxy = "http://127.0.0.1:0";

// The rules the web view applies to every load of the page before it is made:
// everything is refused but the page's own scheme.
constexpr std::string_view kOwnLoadsOnly = R"json([
  {"trigger": {"url-filter": ".*"}, "action": {"type": "block"}},
  {"trigger": {"url-filter": "^tessil:"}, "action": {"type": "ignore-previous-rules"}}
])json";
static_assert(kAppScheme == "tessil", "the load rules name the page's own scheme");
constexpr const char* kOwnLoadsOnlyId = "own-loads-only";
// The web view compiles the rules once per start; far below this.
constexpr guint kRulesCompileLimitMs = 20000;

// What the web view would do on the network for the page before any load that
// the policies could refuse: warm up connections and look up names for links.
constexpr std::array<std::string_view, 4> kNetworkWarming = {"LinkPreconnect", "LinkPreconnectEarlyHints",
                                                             "LinkDNSPrefetch", "LinkPrefetch"};

void turn_off_network_warming(WebKitSettings* settings) {
  WebKitFeatureList* features = webkit_settings_get_all_features();
  for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
    WebKitFeature* feature = webkit_feature_list_get(features, i);
    const char* id = webkit_feature_get_identifier(feature);
    if (id != nullptr && std::find(kNetworkWarming.begin(), kNetworkWarming.end(), id) != kNetworkWarming.end()) {
      webkit_settings_set_feature_enabled(settings, feature, FALSE);
    }
  }
  webkit_feature_list_unref(features);
}

// Runs a closure once on the main loop.
void invoke_on_main(std::function<void()> task) {
  auto* boxed = new std::function<void()>(std::move(task));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// Compiles kOwnLoadsOnly into `store_dir` and adds it to `content`. Runs before
// the main loop does, so it turns the default main context itself, bounded.
Status refuse_foreign_loads(WebKitUserContentManager* content, const std::string& store_dir) {
  struct Compile {
    bool done = false;
    bool timed_out = false;
    WebKitUserContentFilter* filter = nullptr;
  };
  // The store's folder is made first: WebKit compiles into a temporary file of the
  // system's and moves it there, and leaves that file behind when the move fails.
  if (g_mkdir_with_parents(store_dir.c_str(), 0700) != 0) {
    const int error = errno;
    return TessilError::configuration("no folder for the web view's load rules: " + std::string(g_strerror(error)));
  }
  // Heap-held: a compile that never comes back must not write into a finished frame.
  auto* compile = new Compile;
  WebKitUserContentFilterStore* store = webkit_user_content_filter_store_new(store_dir.c_str());
  GBytes* rules = g_bytes_new_static(kOwnLoadsOnly.data(), kOwnLoadsOnly.size());
  webkit_user_content_filter_store_save(
      store, kOwnLoadsOnlyId, rules, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* c = static_cast<Compile*>(data);
        c->filter = webkit_user_content_filter_store_save_finish(WEBKIT_USER_CONTENT_FILTER_STORE(source), result, nullptr);
        c->done = true;
      },
      compile);
  g_bytes_unref(rules);
  guint timer = g_timeout_add(
      kRulesCompileLimitMs,
      [](gpointer data) -> gboolean {
        static_cast<Compile*>(data)->timed_out = true;
        return G_SOURCE_REMOVE;
      },
      compile);
  while (!compile->done && !compile->timed_out) g_main_context_iteration(nullptr, TRUE);
  g_object_unref(store);
  if (!compile->done) return TessilError::configuration("the web view did not compile its load rules in time");
  g_source_remove(timer);
  WebKitUserContentFilter* filter = compile->filter;
  delete compile;
  if (filter == nullptr) return TessilError::configuration("the web view could not compile its load rules");
  webkit_user_content_manager_add_filter(content, filter);
  webkit_user_content_filter_unref(filter);
  return {};
}

class GtkWindowHandle final : public WindowHandle {
 public:
  GtkWindowHandle(std::string label, GtkWindow* window) : label_(std::move(label)), window_(window) {}

  std::string_view label() const override { return label_; }
  bool set_title(std::string_view title) override {
    gtk_window_set_title(window_, std::string(title).c_str());
    return true;
  }
  bool unminimize() override {
    gtk_window_deiconify(window_);
    return true;
  }
  bool set_focus() override {
    gtk_window_present_with_time(window_, GDK_CURRENT_TIME);
    return true;
  }

 private:
  std::string label_;
  GtkWindow* window_;
};

class MainLoopHandle final : public AppHandle {
 public:
  void exit(int code) override {
    int none = kNoExit;
    if (exit_code_.compare_exchange_strong(none, code)) invoke_on_main([this] { quit_if_running(); });
  }
  void post(std::function<void()> task) override {
    if (!ended_.load()) invoke_on_main(std::move(task));
  }
  WindowHandle* window(std::string_view label) override {
    return main_window_ && main_window_->label() == label ? main_window_.get() : nullptr;
  }

  void set_window(std::unique_ptr<GtkWindowHandle> window) { main_window_ = std::move(window); }
  bool exit_requested() const { return exit_code_.load() != kNoExit; }
  int exit_code() const {
    int code = exit_code_.load();
    return code == kNoExit ? 0 : code;
  }
  void loop_started() { running_ = true; }
  void loop_ended() {
    running_ = false;
    ended_ = true;
  }
  void quit_if_running() {
    if (!running_) return;
    running_ = false;
    gtk_main_quit();
  }

 protected:
  bool put_state(std::type_index type, std::shared_ptr<void> value) override {
    std::lock_guard lock(state_mutex_);
    return states_.emplace(type, std::move(value)).second;
  }
  std::shared_ptr<void> find_state(std::type_index type) const override {
    std::lock_guard lock(state_mutex_);
    auto it = states_.find(type);
    return it == states_.end() ? nullptr : it->second;
  }

 private:
  static constexpr int kNoExit = -1;
  std::atomic<int> exit_code_{kNoExit};
  std::atomic<bool> ended_{false};
  bool running_ = false;
  std::unique_ptr<GtkWindowHandle> main_window_;
  mutable std::mutex state_mutex_;
  std::map<std::type_index, std::shared_ptr<void>> states_;
};

// One call's way back to the page. Answered exactly once: by the command, or,
// when the command lets go of it unanswered, with the no-response text.
class PendingReply {
 public:
  PendingReply(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))) {}
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;
  ~PendingReply() {
    if (!answered_.exchange(true)) deliver(HostReply::error(std::string(kNoResponse)));
    auto* reply = reply_;
    auto* context = context_;
    invoke_on_main([reply, context] {
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
  }

  void answer(HostReply reply) {
    if (!answered_.exchange(true)) deliver(std::move(reply));
  }

 private:
  // The page may only be reached from the main thread.
  void deliver(HostReply reply) {
    auto* target = webkit_script_message_reply_ref(reply_);
    auto* context = JSC_CONTEXT(g_object_ref(context_));
    invoke_on_main([target, context, reply = std::move(reply)] {
      if (reply.ok()) {
        JSCValue* value = jsc_value_new_string(context, reply.json().c_str());
        webkit_script_message_reply_return_value(target, value);
        g_object_unref(value);
      } else {
        webkit_script_message_reply_return_error_message(target, reply.error_text().c_str());
      }
      webkit_script_message_reply_unref(target);
      g_object_unref(context);
    });
  }

  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
  std::atomic<bool> answered_{false};
};

#ifdef TESSIL_TEST_AUTOMATION
std::optional<std::string> read_small_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}
#endif

class LinuxShell final : public Shell {
 public:
  LinuxShell(AppContext context, CommandHandler on_command, SetupCallback on_setup)
      : context_(std::move(context)), on_command_(std::move(on_command)), on_setup_(std::move(on_setup)) {}

  ~LinuxShell() override = default;

  void adopt_guard(std::unique_ptr<SingleInstanceGuard> guard) { guard_ = std::move(guard); }
  MainLoopHandle& loop_handle() { return handle_; }
  AppHandle& handle() override { return handle_; }

  Status create_window();
  int run(RunEventCallback on_run_event) override;

 private:
  static void serve_asset(WebKitURISchemeRequest* request, gpointer self);
  static gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer self);
  static GtkWidget* refuse_new_view(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }
  static gboolean on_call(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer self);
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);
#ifdef TESSIL_TEST_AUTOMATION
  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self);
#endif

  void handle_call(JSCValue* value, WebKitScriptMessageReply* reply);
  bool own_origin(const char* uri) const;

  AppContext context_;
  CommandHandler on_command_;
  SetupCallback on_setup_;
  RunEventCallback on_run_event_;
  MainLoopHandle handle_;
  std::unique_ptr<SingleInstanceGuard> guard_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
};

bool LinuxShell::own_origin(const char* uri) const {
  std::string_view text(uri == nullptr ? "" : uri);
  std::string prefix = std::string(kAppOrigin) + "/";
  return text.starts_with(prefix);
}

void LinuxShell::serve_asset(WebKitURISchemeRequest* request, gpointer self_ptr) {
  auto* self = static_cast<LinuxShell*>(self_ptr);
  if (!self->own_origin(webkit_uri_scheme_request_get_uri(request))) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  const char* path = webkit_uri_scheme_request_get_path(request);
  const EmbeddedAsset* asset = self->context_.assets.resolve(path == nullptr ? "/" : path);
  auto bytes = asset ? decompress_asset(*asset) : Result<std::string>(TessilError::configuration("no page"));
  if (!bytes) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "the embedded page is damaged");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  gsize size = bytes->size();
  GBytes* data = g_bytes_new(bytes->data(), size);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(data);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  std::string type(asset->content_type.empty() ? content_type_for(asset->key) : asset->content_type);
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  const std::string& policy = asset->key == kIndexKey ? self->context_.index_policy : self->context_.asset_policy;
  soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(data);
}

gboolean LinuxShell::decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer self_ptr) {
  auto* self = static_cast<LinuxShell*>(self_ptr);
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      auto* request = webkit_navigation_action_get_request(action);
      if (self->own_origin(webkit_uri_request_get_uri(request))) {
        webkit_policy_decision_use(decision);
      } else {
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      webkit_policy_decision_ignore(decision);
      return TRUE;
    default:
      return FALSE;
  }
}

gboolean LinuxShell::on_call(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer self_ptr) {
  static_cast<LinuxShell*>(self_ptr)->handle_call(value, reply);
  return TRUE;
}

void LinuxShell::handle_call(JSCValue* value, WebKitScriptMessageReply* reply) {
  auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
  if (!jsc_value_is_string(value)) {
    pending->answer(HostReply::error("The call could not be read."));
    return;
  }
  // A call may carry the token (a saved connection): the text is wiped once read,
  // and the arguments move on to the command as the one copy left.
  char* raw = jsc_value_to_string(value);
  const std::size_t size = raw == nullptr ? 0 : std::strlen(raw);
  boost::system::error_code ec;
  boost::json::value message = raw == nullptr || size > kCallMaxBytes
                                   ? boost::json::value()
                                   : boost::json::parse(std::string_view(raw, size), ec);
  wipe(raw, size);
  g_free(raw);
  boost::json::object* object = message.if_object();
  const boost::json::value* command = object ? object->if_contains("command") : nullptr;
  if (ec || command == nullptr || !command->is_string()) {
    wipe_strings(message);
    pending->answer(HostReply::error("The call could not be read."));
    return;
  }
  HostCall call;
  call.command = std::string(command->as_string());
  if (auto* args = object->if_contains("args")) call.args = std::move(*args);
  wipe_strings(message);
  call.reply = [pending](HostReply answer) { pending->answer(std::move(answer)); };
  std::string name = call.command;
  bool handled = on_command_ && on_command_(handle_, std::move(call));
  if (!handled) pending->answer(HostReply::error("The command " + name + " was not found."));
}

gboolean LinuxShell::on_delete(GtkWidget*, GdkEvent*, gpointer self_ptr) {
  auto* self = static_cast<LinuxShell*>(self_ptr);
  RunEvent event;
  event.kind = RunEvent::Kind::CloseRequested;
  event.window_label = self->context_.window.label;
  if (self->on_run_event_) self->on_run_event_(self->handle_, event);
  return event.close_held_back() ? TRUE : FALSE;
}

void LinuxShell::on_destroy(GtkWidget*, gpointer self_ptr) {
  auto* self = static_cast<LinuxShell*>(self_ptr);
  self->window_ = nullptr;
  self->handle_.set_window(nullptr);
  self->handle_.exit(0);
}

#ifdef TESSIL_TEST_AUTOMATION
void LinuxShell::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self_ptr) {
  auto* self = static_cast<LinuxShell*>(self_ptr);
  auto* info = webkit_application_info_new();
  webkit_application_info_set_name(info, std::string(kBinaryName).c_str());
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view",
                   G_CALLBACK(+[](WebKitAutomationSession*, gpointer data) -> WebKitWebView* {
                     return static_cast<LinuxShell*>(data)->view_;
                   }),
                   self);
}
#endif

Status LinuxShell::create_window() {
  if (!gtk_init_check(nullptr, nullptr)) return TessilError::configuration("no display to open the window on");
  g_set_prgname(std::string(kBinaryName).c_str());

  // Local storage and the web view's caches live in the program's own data folder.
  auto dir = resolve_data_dir();
  if (!dir) return TessilError::configuration("no folder for the web view's data");
  const std::string base_data = (*dir / "webview").string();
  const std::string base_cache = (*dir / "webview-cache").string();

  WebKitWebsiteDataManager* data_manager = webkit_website_data_manager_new(
      "base-data-directory", base_data.c_str(), "base-cache-directory", base_cache.c_str(), nullptr);
  // A second wall: every connection of the web view would go to a proxy that
  // cannot be reached, so a load that got past everything else opens nothing.
  WebKitNetworkProxySettings* unreachable = webkit_network_proxy_settings_new(kUnreachableProxy, nullptr);
  webkit_website_data_manager_set_network_proxy_settings(data_manager, WEBKIT_NETWORK_PROXY_MODE_CUSTOM, unreachable);
  webkit_network_proxy_settings_free(unreachable);
  WebKitWebContext* web_context = webkit_web_context_new_with_website_data_manager(data_manager);
  g_object_unref(data_manager);
#ifdef TESSIL_TEST_AUTOMATION
  // A driver's request for a session that arrives before automation is allowed
  // is dropped without an answer, and the first turn of the main context (the
  // compile of the load rules below) may already serve one.
  webkit_web_context_set_automation_allowed(web_context, TRUE);
  g_signal_connect(web_context, "automation-started", G_CALLBACK(&LinuxShell::on_automation_started), this);
#endif
  WebKitUserContentManager* content = webkit_user_content_manager_new();

  std::string scheme(kAppScheme);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  webkit_web_context_register_uri_scheme(web_context, scheme.c_str(), &LinuxShell::serve_asset, this, nullptr);

  WebKitUserScript* bridge = webkit_user_script_new(context_.bridge_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, bridge);
  webkit_user_script_unref(bridge);
  g_signal_connect(content, "script-message-with-reply-received::tessil", G_CALLBACK(&LinuxShell::on_call), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kMessageHandler, nullptr);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  webkit_settings_set_enable_html5_local_storage(settings, TRUE);
  turn_off_network_warming(settings);
  // The page changes a few words a second at most. Painting just those on the
  // processor costs far less than a compositor with a GL context in the web
  // process, which draws the whole window for several frames after every
  // change (without a GPU, in software on every core).
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

  gboolean automated = FALSE;
#ifdef TESSIL_TEST_AUTOMATION
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
  automated = std::getenv("WEBKIT_INSPECTOR_SERVER") != nullptr ? TRUE : FALSE;
  // A test may add a script of its own to the page, run like the bridge (outside the policy).
  if (const char* probe = std::getenv("TESSIL_TEST_PAGE_SCRIPT")) {
    if (auto text = read_small_file(probe)) {
      WebKitUserScript* script = webkit_user_script_new(text->c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, nullptr, nullptr);
      webkit_user_content_manager_add_script(content, script);
      webkit_user_script_unref(script);
    }
  }
#endif

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager", content,
                                       "settings", settings, "is-controlled-by-automation", automated, nullptr));
  g_object_unref(settings);
  g_object_unref(web_context);
  // The load rules are in place before the view loads anything: compiling them
  // turns the main context, and the view exists by then, so that whatever that
  // turn serves (a driver's session in a test) finds it.
  auto refused = refuse_foreign_loads(content, (*dir / "webview" / "load-rules").string());
  g_object_unref(content);
  if (!refused) {
    g_object_unref(g_object_ref_sink(view_));
    view_ = nullptr;
    return refused.error();
  }
  g_signal_connect(view_, "decide-policy", G_CALLBACK(&LinuxShell::decide_policy), this);
  g_signal_connect(view_, "create", G_CALLBACK(&LinuxShell::refuse_new_view), this);

  const WindowConfig& config = context_.window;
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(window_);
  gtk_window_set_title(window, config.title.c_str());
  gtk_window_set_default_size(window, config.width, config.height);
  GdkGeometry hints{};
  hints.min_width = config.min_width;
  hints.min_height = config.min_height;
  gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_resizable(window, config.resizable);
  gtk_window_set_decorated(window, config.decorated);
  gtk_window_set_keep_above(window, config.always_on_top);
  gtk_window_set_position(window, config.centered ? GTK_WIN_POS_CENTER : GTK_WIN_POS_NONE);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  g_signal_connect(window_, "delete-event", G_CALLBACK(&LinuxShell::on_delete), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(&LinuxShell::on_destroy), this);
  handle_.set_window(std::make_unique<GtkWindowHandle>(config.label, window));
  if (config.visible) gtk_widget_show_all(window_);
  return {};
}

int LinuxShell::run(RunEventCallback on_run_event) {
  on_run_event_ = std::move(on_run_event);
  // Setup runs first thing in the loop; the page loads only once it succeeded,
  // so every call from the page finds the program set up.
  invoke_on_main([this] {
    if (on_setup_) {
      if (auto error = on_setup_(handle_)) {
        std::fprintf(stderr, "Quenda Tessil could not be set up: %s\n", error->c_str());
        std::fflush(stderr);
        std::_Exit(kStartupFailureExit);
      }
    }
    if (handle_.exit_requested()) {
      handle_.quit_if_running();
      return;
    }
    std::string uri = std::string(kAppOrigin) + context_.window.content;
#ifdef TESSIL_TEST_AUTOMATION
    // A measurement may show a page of its own in the same window instead,
    // as the yardstick of what an idle page costs.
    if (const char* page = std::getenv("TESSIL_TEST_STATIC_PAGE")) {
      if (auto text = read_small_file(page); text && view_) {
        webkit_web_view_load_html(view_, text->c_str(), (std::string(kAppOrigin) + "/").c_str());
        return;
      }
    }
#endif
    if (view_) webkit_web_view_load_uri(view_, uri.c_str());
  });
  handle_.loop_started();
  gtk_main();
  handle_.loop_ended();
  return handle_.exit_code();
}

}  // namespace

Result<std::unique_ptr<Shell>> ShellBuilder::build(AppContext context, std::vector<std::string> arguments) {
  auto shell = std::make_unique<LinuxShell>(std::move(context), std::move(on_command_), std::move(on_setup_));
  auto* loop = &shell->loop_handle();
  auto on_instance = std::move(on_instance_);

  std::error_code cwd_error;
  SingleInstanceOptions options;
  options.identifier = std::string(kApplicationIdentifier);
  options.self = ForwardedStart{std::move(arguments), std::filesystem::current_path(cwd_error).string()};
  options.on_forwarded = [loop, on_instance](ForwardedStart start) {
    if (!on_instance) return;
    loop->post([loop, on_instance, start = std::move(start)]() mutable {
      on_instance(*loop, std::move(start.arguments), std::move(start.working_directory));
    });
  };
  auto instance = acquire_single_instance(std::move(options));
  if (!instance) return instance.error();
  if (!instance->guard) {
    // Another instance runs and has been told (or could not be); this start ends here.
    std::fflush(nullptr);
    std::_Exit(0);
  }
  shell->adopt_guard(std::move(instance->guard));
  if (auto created = shell->create_window(); !created) return created.error();
  return std::unique_ptr<Shell>(std::move(shell));
}

}  // namespace tessil
