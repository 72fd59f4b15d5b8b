// The native window: GTK 3 with a WebKitGTK 4.1 view. Built as a module that
// the program loads only when a display exists.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>

namespace {

std::string pageOrigin;  // "http://127.0.0.1:PORT/"; the view never leaves it

// Returning TRUE from the context-menu handler keeps the menu from appearing.
gboolean refuse(GtkWidget*, gpointer) {
  return TRUE;
}

gboolean decidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                      gpointer) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
      WebKitURIRequest* req = webkit_navigation_action_get_request(
          webkit_navigation_policy_decision_get_navigation_action(nav));
      // rfind at position 0 is a prefix test; the origin ends with a slash, so an address with a
      // longer port number does not match.
      std::string uri = webkit_uri_request_get_uri(req);
      if (uri.rfind(pageOrigin, 0) == 0 || uri == "about:blank")
        webkit_policy_decision_use(decision);
      else
        webkit_policy_decision_ignore(decision);
      // TRUE means the decision was made here; other navigations are ignored rather than opened
      // elsewhere.
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      webkit_policy_decision_ignore(decision);
      return TRUE;
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
      // Answers the view cannot show (file downloads, backups) are saved.
      auto* resp = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      if (!webkit_response_policy_decision_is_mime_type_supported(resp)) {
        webkit_policy_decision_download(decision);
        return TRUE;
      }
      // FALSE leaves displayable responses to the view's default handling.
      return FALSE;
    }
    default:
      return FALSE;
  }
}

gboolean decideDestination(WebKitDownload* download, gchar* suggested, gpointer) {
  const char* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  if (!dir) dir = g_get_home_dir();
  // Only the base name of the suggestion is used, so the file stays in the chosen folder.
  std::string base = suggested && *suggested ? g_path_get_basename(suggested) : "download";
  std::string path = std::string(dir) + "/" + base;
  // A taken name gets a counter before the extension: "report.txt" becomes "report (1).txt", then
  // "report (2).txt"; a name whose only dot is its first character, such as ".notes", becomes
  // ".notes (1)".
  for (int i = 1; g_file_test(path.c_str(), G_FILE_TEST_EXISTS); ++i) {
    auto dot = base.rfind('.');
    std::string stem = dot == std::string::npos || dot == 0 ? base : base.substr(0, dot);
    std::string ext = dot == std::string::npos || dot == 0 ? "" : base.substr(dot);
    path = std::string(dir) + "/" + stem + " (" + std::to_string(i) + ")" + ext;
  }
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  webkit_download_set_destination(download, uri);
  g_free(uri);
  return TRUE;
}

void downloadStarted(WebKitWebContext*, WebKitDownload* download, gpointer) {
  // The destination handler is attached to each download, since each download emits its own
  // signal.
  g_signal_connect(download, "decide-destination", G_CALLBACK(decideDestination), nullptr);
}

gboolean keepFocus(GtkWidget*, GdkEvent*, gpointer view) {
  gtk_widget_grab_focus(GTK_WIDGET(view));
  // FALSE lets the window's own focus handling run after focus moves to the view.
  return FALSE;
}

GtkWidget* noNewWindows(WebKitWebView*, WebKitNavigationAction*, gpointer) {
  // Returning null creates no view, so pages cannot open new windows.
  return nullptr;
}

void setIcon(GtkWindow* win, const unsigned char* png, size_t len) {
  // Without icon data the default icon stays; a PNG that fails to load is skipped.
  if (!png || !len) return;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  if (gdk_pixbuf_loader_write(loader, png, len, nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr))
    if (GdkPixbuf* pix = gdk_pixbuf_loader_get_pixbuf(loader)) gtk_window_set_icon(win, pix);
  g_object_unref(loader);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int nimbrel_window_open(const char* url,
                                                                          const unsigned char* icon,
                                                                          size_t iconLen) {
  g_set_prgname("nimbrel");
  // 0 tells the caller no window could be made, so it can fall back.
  if (!gtk_init_check(nullptr, nullptr)) return 0;
  std::string u = url;
  auto slash = u.find('/', u.find("//") + 2);
  pageOrigin = slash == std::string::npos ? u + "/" : u.substr(0, slash + 1);

  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (!win) return 0;
  gtk_window_set_title(GTK_WINDOW(win), "Nimbrel");
  gtk_window_set_default_size(GTK_WINDOW(win), 1320, 860);
  gtk_window_set_position(GTK_WINDOW(win), GTK_WIN_POS_CENTER);
  setIcon(GTK_WINDOW(win), icon, iconLen);

  WebKitWebContext* ctx = webkit_web_context_get_default();
  g_signal_connect(ctx, "download-started", G_CALLBACK(downloadStarted), nullptr);
  GtkWidget* view = webkit_web_view_new();
  WebKitSettings* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view));
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
  webkit_settings_set_hardware_acceleration_policy(settings,
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  g_signal_connect(view, "context-menu", G_CALLBACK(refuse), nullptr);
  g_signal_connect(view, "decide-policy", G_CALLBACK(decidePolicy), nullptr);
  g_signal_connect(view, "create", G_CALLBACK(noNewWindows), nullptr);
  g_signal_connect(win, "focus-in-event", G_CALLBACK(keepFocus), view);
  // Closing the window ends gtk_main below, which is what lets this call return.
  g_signal_connect(win, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

  gtk_container_add(GTK_CONTAINER(win), view);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), url);
  gtk_widget_show_all(win);
  gtk_widget_grab_focus(view);
  // Blocks until the window is destroyed; the result 1 means a window was shown.
  gtk_main();
  return 1;
}

extern "C" __attribute__((visibility("default"))) int nimbrel_show_error(const char* text) {
  g_set_prgname("nimbrel");
  // 0 lets the caller print the text instead.
  if (!gtk_init_check(nullptr, nullptr)) return 0;
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                             GTK_BUTTONS_OK, "%s", text);
  gtk_window_set_title(GTK_WINDOW(dialog), "Nimbrel");
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  while (gtk_events_pending()) gtk_main_iteration();
  return 1;
}
