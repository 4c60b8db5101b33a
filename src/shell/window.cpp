#include "shell/window.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <stdexcept>

namespace trevane::shell {

namespace {

bool gtk_started = false;  // gtk_init_check runs once per process, on the main thread

// Borrowed pointers handed to the signal handler as raw data; GTK neither copies nor frees what
// they point to.
struct MenuContext {
  const WindowOptions* options;
  GtkWidget* view;
};

void on_update_activate(GtkMenuItem*, gpointer data) {
  const auto* context = static_cast<const MenuContext*>(data);
  const WindowOptions& options = *context->options;
  // A callback that answers true ends the matter; false or no callback falls through to the page's
  // script, and with neither the click does nothing.
  if (options.on_update_item && options.on_update_item()) return;
  if (options.update_item_script.empty() || !context->view) return;
  // The length -1 means the script is NUL-terminated. No completion callback is given, so the
  // script's result and errors are dropped.
  webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(context->view),
                                      options.update_item_script.c_str(), -1, nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

// Links that ask for a new window (the manual download of an update) open in the default
// browser: the window has no second web view to offer, and would otherwise do nothing.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer window) {
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  // Other schemes, such as file: or mailto:, are dropped rather than passed to the desktop.
  if (uri && (g_str_has_prefix(uri, "https://") || g_str_has_prefix(uri, "http://")))
    gtk_show_uri_on_window(GTK_WINDOW(window), uri, GDK_CURRENT_TIME, nullptr);
  return nullptr;
}

// The application menu: the update check, and Quit with the usual Ctrl+Q.
GtkWidget* build_menu(const MenuContext& context, GtkWidget* window) {
  const WindowOptions& options = *context.options;
  GtkAccelGroup* accel = gtk_accel_group_new();
  gtk_window_add_accel_group(GTK_WINDOW(window), accel);
  GtkWidget* bar = gtk_menu_bar_new();
  GtkWidget* app_item = gtk_menu_item_new_with_label(options.title.c_str());
  GtkWidget* menu = gtk_menu_new();
  GtkWidget* update = gtk_menu_item_new_with_label(options.update_item.c_str());
  // The signal keeps the context's address, so the caller must pass an object that outlives the
  // menu, not a temporary.
  g_signal_connect(update, "activate", G_CALLBACK(on_update_activate),
                   const_cast<MenuContext*>(&context));
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), update);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
  GtkWidget* quit = gtk_menu_item_new_with_label("Quitter");
  gtk_widget_add_accelerator(quit, "activate", accel, GDK_KEY_q, GDK_CONTROL_MASK,
                             GTK_ACCEL_VISIBLE);
  // Swapped, so the window is the argument destroyed: Quit then ends the loop through the same
  // "destroy" signal as closing the window.
  g_signal_connect_swapped(quit, "activate", G_CALLBACK(gtk_widget_destroy), window);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), quit);
  gtk_menu_item_set_submenu(GTK_MENU_ITEM(app_item), menu);
  gtk_menu_shell_append(GTK_MENU_SHELL(bar), app_item);
  return bar;
}

}  // namespace

std::string window_unavailable_reason(bool has_display) {
  if (!has_display) return "aucun affichage (DISPLAY, WAYLAND_DISPLAY)";
  if (!gtk_started) {
    // The window's class names the installed desktop entry, so docks show its icon and name.
    g_set_prgname("kovira-trevane");
    gtk_started = gtk_init_check(nullptr, nullptr);
  }
  if (!gtk_started) return "GTK ne démarre pas sur cet affichage";
  return {};
}

void run_window(const WindowOptions& options,
                const std::function<void(const std::string&)>& menu_failed) {
  if (const std::string why = window_unavailable_reason(options.has_display); !why.empty())
    throw std::runtime_error(why);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (!window) throw std::runtime_error("création de la fenêtre impossible");
  gtk_window_set_title(GTK_WINDOW(window), options.title.c_str());
  gtk_window_set_icon_name(GTK_WINDOW(window), "kovira-trevane");
  GdkRectangle area{};
  GdkDisplay* display = gdk_display_get_default();
  if (GdkMonitor* monitor = display ? gdk_display_get_primary_monitor(display) : nullptr)
    gdk_monitor_get_workarea(monitor, &area);
  else if (display && gdk_display_get_n_monitors(display) > 0)
    gdk_monitor_get_workarea(gdk_display_get_monitor(display, 0), &area);
  const WindowSize size = first_window_size(options, area.width, area.height);
  gtk_window_set_default_size(GTK_WINDOW(window), size.width, size.height);
  GdkGeometry geometry{};
  geometry.min_width = std::min(options.min_width, size.width);
  geometry.min_height = std::min(options.min_height, size.height);
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  GtkWidget* view = webkit_web_view_new();
  if (!view) throw std::runtime_error("WebKitGTK indisponible");
  // Lives until gtk_main returns, as long as the menu can be activated.
  const MenuContext context{&options, view};
  GtkWidget* menu = build_menu(context, window);
  if (menu)
    gtk_box_pack_start(GTK_BOX(box), menu, FALSE, FALSE, 0);
  else if (menu_failed)
    menu_failed("menu GTK indisponible");
  g_signal_connect(view, "create", G_CALLBACK(on_create), window);
  gtk_box_pack_start(GTK_BOX(box), view, TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(window), box);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), options.url.c_str());
  gtk_widget_show_all(window);
  gtk_main();
}

}  // namespace trevane::shell
