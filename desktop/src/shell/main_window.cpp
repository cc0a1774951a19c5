/*
 * Shows the web user interface in a GTK window and carries calls between the page and the program.
 * serve answers the page's requests from the embedded assets, on_message passes its commands to
 * the CommandHandler and sends the result back as JSON, and emit runs a script that hands events
 * to the page's listeners. Replies, show, hide and set_focus are posted to the main thread. The
 * window's state sits in a shared Impl, and the posted window actions hold it weakly, so they do
 * nothing once the window is gone.
 */
#include "shell/main_window.h"

#include <webkit2/webkit2.h>

#include <cstdio>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "shell/gobject_ptr.h"
#include "shell/main_thread.h"

namespace veltraxon_desktop_lib::shell {

namespace {

constexpr const char* kScheme = "veltraxon";
// Has to begin with kScheme, under which serve is registered.
constexpr std::string_view kOrigin = "veltraxon://localhost/";
// The same name appears in kBridgeScript as messageHandlers.veltraxon and in the signal detail the
// constructor connects to; the three must change together.
constexpr const char* kMessageHandler = "veltraxon";

// Injected into the page before its own script: `invoke` calls a page command and resolves with
// its result or rejects with its message string; `listen` subscribes to an event and returns the
// function that ends the subscription.
constexpr const char* kBridgeScript = R"JS(
(() => {
  const post = window.webkit.messageHandlers.veltraxon;
  const listeners = new Map();
  const bridge = {
    async invoke(cmd, args = {}) {
      const reply = JSON.parse(await post.postMessage(JSON.stringify({ cmd, args })));
      if (reply.ok) return reply.value;
      throw reply.error;
    },
    listen(event, handler) {
      if (!listeners.has(event)) listeners.set(event, new Set());
      const entry = (payload) => handler({ event, payload });
      listeners.get(event).add(entry);
      return () => listeners.get(event)?.delete(entry);
    },
    dispatch(event, payload) {
      for (const entry of [...(listeners.get(event) ?? [])]) {
        try { entry(payload); } catch (e) { console.error(e); }
      }
    },
  };
  Object.defineProperty(window, '__VELTRAXON__', { value: Object.freeze(bridge) });
})();
)JS";

bool from_our_origin(const char* uri) { return uri != nullptr && std::string_view(uri).starts_with(kOrigin); }

// A result of 3 becomes {"ok":true,"value":3}, which invoke in the bridge script unpacks; a
// failure carries "error" instead, which invoke throws. Non-ASCII characters are escaped, and
// invalid UTF-8 is replaced where dump would otherwise throw.
std::string reply_text(const Result<nlohmann::json>& result) {
  const auto reply = result.ok() ? nlohmann::json{{"ok", true}, {"value", result.value()}}
                                 : nlohmann::json{{"ok", false}, {"error", result.error()}};
  return reply.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

}  // namespace

struct MainWindow::Impl {
  // Both references point into the owner of the window, which has to outlive it.
  const AppContext& context;
  CommandHandler& commands;
  const std::function<void()> on_close;  // empty: closing hides the window
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;

  Impl(const AppContext& c, CommandHandler& h, std::function<void()> close)
      : context(c), commands(h), on_close(std::move(close)) {}
  ~Impl() {
    // Destroying the window also destroys the web view inside it.
    if (window != nullptr) gtk_widget_destroy(window);
  }

  static void serve(WebKitURISchemeRequest* request, gpointer data) {
    const auto* self = static_cast<Impl*>(data);
    const char* path = webkit_uri_scheme_request_get_path(request);
    // A null path ends in the same not-found error as an unknown asset.
    auto body = path != nullptr ? self->context.assets.get(path) : std::nullopt;
    if (!body) {
      GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", path != nullptr ? path : "");
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    const auto size = static_cast<gint64>(body->size());
    // g_bytes_new copies the data, because WebKit may read the stream after body has gone out of
    // scope.
    GBytes* bytes = g_bytes_new(body->data(), body->size());
    const auto stream = GObjectPtr<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(bytes));
    g_bytes_unref(bytes);
    const auto response = GObjectPtr<WebKitURISchemeResponse>::adopt(webkit_uri_scheme_response_new(stream.get(), size));
    webkit_uri_scheme_response_set_content_type(response.get(), std::string(AssetTable::content_type(path)).c_str());
    webkit_uri_scheme_request_finish_with_response(request, response.get());
  }

  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer data) {
    auto* self = static_cast<Impl*>(data);
    // The answer may come after this handler has returned, so the reply needs a reference of its
    // own. The posted task in answer gives it back, which means that a message needs exactly one
    // run of answer.
    auto* reply_ref = webkit_script_message_reply_ref(reply);
    auto context = GObjectPtr<JSCContext>::ref(jsc_value_get_context(value));
    const auto answer = [reply_ref, context](const Result<nlohmann::json>& result) {
      const std::string text = reply_text(result);
      // The text is built on the thread that answers, while the JavaScript value and the reply are
      // touched on the main thread only.
      post_to_main_thread([reply_ref, context, text] {
        const auto js_text = GObjectPtr<JSCValue>::adopt(jsc_value_new_string(context.get(), text.c_str()));
        webkit_script_message_reply_return_value(reply_ref, js_text.get());
        webkit_script_message_reply_unref(reply_ref);
      });
    };

    // Commands are for the program's own page only.
    if (!from_our_origin(webkit_web_view_get_uri(self->view))) {
      answer(Result<nlohmann::json>::failure("commands are not available to this page"));
      return TRUE;
    }
    std::string name;
    nlohmann::json args;
    if (jsc_value_is_string(value)) {
      char* raw = jsc_value_to_string(value);
      // With exceptions off, malformed text yields a value that is not an object. The name then
      // stays empty and args null, and the message still goes through handle below, so the page
      // gets a reply.
      const auto message = nlohmann::json::parse(raw, nullptr, false);
      g_free(raw);
      if (message.is_object() && message.contains("cmd") && message["cmd"].is_string()) {
        name = message["cmd"].get<std::string>();
        // A command sent without "args" gets an empty object.
        args = message.value("args", nlohmann::json::object());
      }
    }
    try {
      // False means that handle did not take the command and has not answered, so the answer is
      // given here.
      if (!self->commands.handle(name, args, answer)) {
        answer(Result<nlohmann::json>::failure("Command " + name + " not found"));
      }
    } catch (const std::exception& e) {
      // The name came from the page: it stays out of the line.
      std::fprintf(stderr, "veltraxon-desktop: a page command failed: %s\n", e.what());
      answer(Result<nlohmann::json>::failure(e.what()));
    }
    return TRUE;
  }

  // The page never leaves the program's origin, and opens no other window.
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer) {
    // Other decisions, such as those about responses, are left to WebKit's default handling.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      return FALSE;
    }
    auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || !from_our_origin(uri)) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    return FALSE;
  }

  static gboolean on_delete(GtkWidget* widget, GdkEvent*, gpointer data) {
    const auto* self = static_cast<Impl*>(data);
    if (self->on_close) {
      self->on_close();
    } else {
      gtk_widget_hide(widget);
    }
    // TRUE stops GTK's default handling, which would destroy the window; it has to survive so that
    // it can be shown again.
    return TRUE;
  }
};

MainWindow::MainWindow(GtkApplication* application, const AppContext& context, const tray::Icon& icon,
                       CommandHandler& commands, std::function<void()> on_close)
    : impl_(std::make_shared<Impl>(context, commands, std::move(on_close))) {
  WebKitWebContext* web_context = webkit_web_context_get_default();
  // The scheme is registered on the same context the view gets below, and before the first load,
  // which already needs serve.
  webkit_web_context_register_uri_scheme(web_context, kScheme, &Impl::serve, impl_.get(), nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

  const auto content = GObjectPtr<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
  // The variant with a reply makes postMessage return a promise in the page, which invoke awaits.
  webkit_user_content_manager_register_script_message_handler_with_reply(content.get(), kMessageHandler, nullptr);
  g_signal_connect(content.get(), "script-message-with-reply-received::veltraxon", G_CALLBACK(&Impl::on_message),
                   impl_.get());
  // The bridge goes into the top frame only, so embedded frames do not get it.
  WebKitUserScript* bridge = webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content.get(), bridge);
  webkit_user_script_unref(bridge);

  impl_->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                             "user-content-manager", content.get(), nullptr));
  g_signal_connect(impl_->view, "decide-policy", G_CALLBACK(&Impl::on_decide_policy), nullptr);

  impl_->window = gtk_application_window_new(application);
  GtkWindow* window = GTK_WINDOW(impl_->window);
  gtk_window_set_title(window, context.window.title.c_str());
  gtk_window_set_default_size(window, context.window.width, context.window.height);
  // The minimum size equals the default size, so the window can grow but not shrink below it.
  gtk_widget_set_size_request(impl_->window, context.window.width, context.window.height);
  gtk_window_set_resizable(window, context.window.resizable ? TRUE : FALSE);
  if (context.window.centered) gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  // The row length passed below is width * 4, so the pixels must be packed without padding, as
  // decode_icon leaves them: a 32 pixel wide icon has rows of 128 bytes.
  GBytes* pixels = g_bytes_new(icon.rgba.data(), icon.rgba.size());
  const auto pixbuf = GObjectPtr<GdkPixbuf>::adopt(
      gdk_pixbuf_new_from_bytes(pixels, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                static_cast<int>(icon.height), static_cast<int>(icon.width * 4)));
  g_bytes_unref(pixels);
  gtk_window_set_icon(window, pixbuf.get());
  g_signal_connect(impl_->window, "delete-event", G_CALLBACK(&Impl::on_delete), impl_.get());

  gtk_container_add(GTK_CONTAINER(impl_->window), GTK_WIDGET(impl_->view));
  webkit_web_view_load_uri(impl_->view, (std::string(kOrigin) + context.window.page).c_str());
  gtk_widget_show_all(impl_->window);
}

MainWindow::~MainWindow() {
  // The content manager can outlive this object, so on_message is disconnected while the view can
  // still name its manager. The window itself goes with Impl.
  if (impl_->view != nullptr) {
    g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(impl_->view), impl_.get());
  }
}

void MainWindow::show() {
  // Holding Impl weakly keeps a queued task from prolonging its life, and lock() keeps it alive
  // while the task runs.
  post_to_main_thread([weak = std::weak_ptr<Impl>(impl_)] {
    if (const auto impl = weak.lock()) gtk_widget_show(impl->window);
  });
}

void MainWindow::hide() {
  if (impl_->on_close) return;  // no tray to bring it back
  post_to_main_thread([weak = std::weak_ptr<Impl>(impl_)] {
    if (const auto impl = weak.lock()) gtk_widget_hide(impl->window);
  });
}

void MainWindow::set_focus() {
  post_to_main_thread([weak = std::weak_ptr<Impl>(impl_)] {
    if (const auto impl = weak.lock()) gtk_window_present(GTK_WINDOW(impl->window));
  });
}

void MainWindow::emit(std::string_view event, const nlohmann::json& payload) {
  // Name and payload are written as JSON, which is also valid JavaScript, so quotes in them cannot
  // end the call early. Event "status" with {"up":true} gives
  // window.__VELTRAXON__?.dispatch("status", {"up":true}); and the "?." makes it a no-op in a
  // document without the bridge.
  const std::string script = "window.__VELTRAXON__?.dispatch(" +
                             nlohmann::json(std::string(event)).dump(-1, ' ', true) + ", " +
                             payload.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace) + ");";
  webkit_web_view_evaluate_javascript(impl_->view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

}  // namespace veltraxon_desktop_lib::shell
