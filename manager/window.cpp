/* The manager window: GTK 3 with a WebKitGTK web view whose whole content is the packed page,
 * served on the application's own URI scheme, with the eight native commands behind the page's
 * command bridge.
 *
 * WebKitGTK confines nothing by itself: any document the view shows could post to the bridge. So
 * the view only ever shows the packed page (every other navigation, new windows and dropped files
 * are refused, links go through open_url), and a bridge message is answered only while the view
 * shows a document of the application scheme. */
#include "window.h"

#include "app_context.h"
#include "app_scheme.h"
#include "bridge_script.h"
#include "commands.h"
#include "embedded_assets.h"
#include "platform/big_stack_thread.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

namespace {

constexpr const char *kBridgeHandler = "corvalinth";
constexpr std::size_t kContextThreadStack = 8u << 20;

struct Window {
    corvmgr::AppContext ctx;
    std::unique_ptr<corvmgr::CommandDispatcher> pDispatcher;
    GtkWidget *pWindow = nullptr;
    WebKitWebView *pView = nullptr;
    gint64 nLastReloadUs = 0; /* monotonic time of the last reload after a lost web process */
};

/* At most one reload in this long: a page that takes its web process down every time it loads
 * would otherwise be reloaded for ever. */
constexpr gint64 kReloadSpacingUs = 10 * G_USEC_PER_SEC;

void finish_not_found(WebKitURISchemeRequest *request) {
    GError *error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
}

/* Serves the packed page: each file decoded on request, with its MIME type and the policy. */
void on_app_scheme_request(WebKitURISchemeRequest *request, gpointer data) {
    auto *win = static_cast<Window *>(data);
    const char *path = webkit_uri_scheme_request_get_path(request);
    std::string body;
    if (!corvmgr::app_scheme_owns_uri(webkit_uri_scheme_request_get_uri(request)) || path == nullptr ||
        !corvmgr::app_context_read_asset(path, body)) {
        finish_not_found(request);
        return;
    }
    gsize size = body.size();
    GBytes *bytes = g_bytes_new(body.data(), size);
    GInputStream *stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse *response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    webkit_uri_scheme_response_set_content_type(response, embedded_asset_mime_type(path));
    SoupMessageHeaders *headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy", win->ctx.sContentSecurityPolicy.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers); /* takes the headers */
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

/* One bridge call waiting for its command: the reply and the JavaScript context its value is
 * made in, both kept until the reply is sent on the main thread. */
struct PendingReply {
    WebKitScriptMessageReply *pReply;
    JSCContext *pJsContext;
    corvmgr::CommandReply reply;
};

void free_pending(gpointer data) {
    auto *pending = static_cast<PendingReply *>(data);
    webkit_script_message_reply_unref(pending->pReply);
    g_object_unref(pending->pJsContext);
    delete pending;
}

gboolean send_pending(gpointer data) {
    auto *pending = static_cast<PendingReply *>(data);
    if (pending->reply.bOk) {
        std::string json = pending->reply.json_text();
        JSCValue *value = jsc_value_new_from_json(pending->pJsContext, json.c_str());
        webkit_script_message_reply_return_value(pending->pReply, value);
        g_object_unref(value);
    } else {
        webkit_script_message_reply_return_error_message(pending->pReply, pending->reply.sError.c_str());
    }
    return G_SOURCE_REMOVE;
}

void reply_error_now(WebKitScriptMessageReply *reply, const std::string &text) {
    webkit_script_message_reply_return_error_message(reply, text.c_str());
}

gboolean on_bridge_message(WebKitUserContentManager *, JSCValue *value, WebKitScriptMessageReply *reply,
                           gpointer data) {
    auto *win = static_cast<Window *>(data);
    if (!corvmgr::app_scheme_owns_uri(webkit_web_view_get_uri(win->pView))) {
        reply_error_now(reply, "The command bridge answers only the manager page.");
        return TRUE;
    }
    char *json = jsc_value_to_json(value, 0);
    nlohmann::json message = nlohmann::json::parse(json ? json : "", nullptr, false);
    g_free(json);
    if (!message.is_object() || !message.contains("cmd") || !message["cmd"].is_string() ||
        !message.contains("args") || !message["args"].is_object()) {
        reply_error_now(reply, "invalid command message");
        return TRUE;
    }
    std::string name = message["cmd"].get<std::string>();

    /* The responder may run on a command's worker thread: it only hands the reply over to the main
     * loop, where WebKit is called. */
    WebKitScriptMessageReply *kept = webkit_script_message_reply_ref(reply);
    JSCContext *jsContext = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
    auto responder = [kept, jsContext](corvmgr::CommandReply result) {
        auto *pending = new PendingReply{kept, jsContext, std::move(result)};
        g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, send_pending, pending, free_pending);
    };
    if (!win->pDispatcher->dispatch_command(name, message["args"], responder)) {
        reply_error_now(reply, "command " + name + " not found");
        webkit_script_message_reply_unref(kept);
        g_object_unref(jsContext);
    }
    return TRUE;
}

/* Only the packed page is ever shown: other documents (typed links, redirects, a dropped file,
 * which WebKitGTK would open) and new windows are refused. */
gboolean on_decide_policy(WebKitWebView *, WebKitPolicyDecision *decision, WebKitPolicyDecisionType type,
                          gpointer) {
    switch (type) {
        case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
            WebKitNavigationAction *action = webkit_navigation_policy_decision_get_navigation_action(
                WEBKIT_NAVIGATION_POLICY_DECISION(decision));
            const char *uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
            if (corvmgr::app_scheme_owns_uri(uri)) {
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

GtkWidget *on_create(WebKitWebView *, WebKitNavigationAction *, gpointer) {
    return nullptr;
}

gboolean on_permission_request(WebKitWebView *, WebKitPermissionRequest *request, gpointer) {
    webkit_permission_request_deny(request);
    return TRUE;
}

bool is_editing_action(WebKitContextMenuAction action) {
    switch (action) {
        case WEBKIT_CONTEXT_MENU_ACTION_COPY:
        case WEBKIT_CONTEXT_MENU_ACTION_CUT:
        case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
        case WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT:
        case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
        case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
            return true;
        default:
            return false;
    }
}

/* The page is an application, not a document: the browser's menu (Back, Forward, Stop, Reload,
 * the link and image items, the menu that inserts direction controls into a field) has no place
 * in it; a reload would drop what the page shows of a running action. What is left are the
 * editing items a field or a message line needs, paste above all; where none applies there is
 * no menu. */
gboolean on_context_menu(WebKitWebView *, WebKitContextMenu *menu, GdkEvent *, WebKitHitTestResult *,
                         gpointer) {
    GList *items = g_list_copy(webkit_context_menu_get_items(menu));
    bool bLastKept = false; /* a separator only between two kept items */
    for (GList *l = items; l != nullptr; l = l->next) {
        auto *item = static_cast<WebKitContextMenuItem *>(l->data);
        const bool bSeparator = webkit_context_menu_item_is_separator(item);
        const bool bKeep =
            bSeparator ? bLastKept : is_editing_action(webkit_context_menu_item_get_stock_action(item));
        if (bKeep)
            bLastKept = !bSeparator;
        else
            webkit_context_menu_remove(menu, item); /* drops the menu's reference: item is gone */
    }
    g_list_free(items);
    GList *kept = webkit_context_menu_get_items(menu);
    GList *last = g_list_last(kept);
    if (last != nullptr &&
        webkit_context_menu_item_is_separator(static_cast<WebKitContextMenuItem *>(last->data)))
        webkit_context_menu_remove(menu, static_cast<WebKitContextMenuItem *>(last->data));
    return webkit_context_menu_get_n_items(menu) == 0 ? TRUE : FALSE;
}

gboolean on_drag_drop(GtkWidget *, GdkDragContext *drag, gint, gint, guint time, gpointer) {
    /* Refused here already: the page takes no files, and WebKitGTK would open a dropped one. */
    gtk_drag_finish(drag, FALSE, FALSE, time);
    return TRUE;
}

/* A web process that crashed or was ended for its memory leaves an empty window: the page is loaded
 * afresh, and asks the native side again, which still knows what is running. */
void on_web_process_terminated(WebKitWebView *view, WebKitWebProcessTerminationReason, gpointer data) {
    auto *win = static_cast<Window *>(data);
    const gint64 now = g_get_monotonic_time();
    if (win->nLastReloadUs != 0 && now - win->nLastReloadUs < kReloadSpacingUs) return;
    win->nLastReloadUs = now;
    const std::string start = corvmgr::app_scheme_uri(win->ctx.window.sStartPage);
    webkit_web_view_load_uri(view, start.c_str());
}

void set_icon(GtkWindow *window, const corvmgr::AppContext &ctx) {
    GBytes *bytes = g_bytes_new(ctx.icon.data(), ctx.icon.size());
    GdkPixbuf *icon = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, corvmgr::kWindowIconSize,
                                                corvmgr::kWindowIconSize, corvmgr::kWindowIconSize * 4);
    gtk_window_set_icon(window, icon);
    g_object_unref(icon);
    g_bytes_unref(bytes);
}

WebKitWebView *create_view(Window &win) {
    WebKitWebContext *context = webkit_web_context_new_ephemeral();
    webkit_web_context_register_uri_scheme(context, corvmgr::kAppScheme, on_app_scheme_request, &win,
                                           nullptr);
    WebKitSecurityManager *security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, corvmgr::kAppScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, corvmgr::kAppScheme);

    WebKitUserContentManager *content = webkit_user_content_manager_new();
    WebKitUserScript *script =
        webkit_user_script_new(corvmgr::kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    g_signal_connect(content, "script-message-with-reply-received::corvalinth", G_CALLBACK(on_bridge_message),
                     &win);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, kBridgeHandler, nullptr);

    WebKitSettings *settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);

    auto *view =
        WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                     content, "settings", settings, nullptr));
    g_object_unref(settings);
    g_object_unref(content);
    g_object_unref(context);
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
    g_signal_connect(view, "create", G_CALLBACK(on_create), nullptr);
    g_signal_connect(view, "permission-request", G_CALLBACK(on_permission_request), nullptr);
    g_signal_connect(view, "drag-drop", G_CALLBACK(on_drag_drop), nullptr);
    g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), nullptr);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), &win);
    return view;
}

void create_window(Window &win) {
    const corvmgr::WindowSettings &ws = win.ctx.window;
    win.pWindow = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow *window = GTK_WINDOW(win.pWindow);
    gtk_window_set_title(window, ws.sTitle.c_str());
    gtk_window_set_role(window, ws.sLabel.c_str());
    gtk_window_set_default_size(window, ws.nWidth, ws.nHeight);
    GdkGeometry geometry{};
    geometry.min_width = ws.nMinWidth;
    geometry.min_height = ws.nMinHeight;
    gtk_window_set_geometry_hints(window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
    gtk_window_set_resizable(window, ws.bResizable);
    if (ws.bCentred) gtk_window_set_position(window, GTK_WIN_POS_CENTER);
    set_icon(window, win.ctx);
    /* Closing the one window ends the program. */
    g_signal_connect(win.pWindow, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

    win.pView = create_view(win);
    gtk_container_add(GTK_CONTAINER(win.pWindow), GTK_WIDGET(win.pView));
    std::string start = corvmgr::app_scheme_uri(ws.sStartPage);
    webkit_web_view_load_uri(win.pView, start.c_str());
    gtk_widget_show_all(win.pWindow);
    gtk_window_present(window);
}

int fail(const std::string &message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    return 1;
}

} // namespace

int Manager_RunWindow(int, char **) {
    Window win;
    win.pDispatcher =
        std::make_unique<corvmgr::CommandDispatcher>(corvmgr::manager_services_from_environment());

    bool built = corvmgr::run_on_thread_with_stack(kContextThreadStack,
                                                   [&win] { win.ctx = corvmgr::build_app_context(); });
    if (!built) return fail("unable to create thread with 8MiB stack");

    /* Every argument is ignored, GTK's own included. */
    if (!gtk_init_check(nullptr, nullptr)) {
        const char *display = g_getenv("DISPLAY");
        return fail(std::string("error while running Corvalinth Manager: cannot open display: ") +
                    (display ? display : ""));
    }
    create_window(win);
    gtk_main();
    return 0;
}
