/* A drag source for the drop test: one small window that offers the files named on its
 * command line as a file list, the way a file manager does, when dragged with button 1. */
#include <gtk/gtk.h>

static GSList *files;

static GdkContentProvider *on_prepare(GtkDragSource *source, double x, double y, gpointer data) {
  (void)source; (void)x; (void)y; (void)data;
  GdkFileList *list = gdk_file_list_new_from_list(files);
  GdkContentProvider *provider = gdk_content_provider_new_typed(GDK_TYPE_FILE_LIST, list);
  g_boxed_free(GDK_TYPE_FILE_LIST, list);
  return provider;
}

static gboolean on_close(GtkWindow *window, gpointer running) {
  (void)window;
  *(gboolean *)running = FALSE;
  return FALSE;
}

int main(int argc, char **argv) {
  gtk_init();
  for (int i = argc - 1; i >= 1; --i) files = g_slist_prepend(files, g_file_new_for_path(argv[i]));
  GtkWidget *window = gtk_window_new();
  gtk_window_set_title(GTK_WINDOW(window), "pxl-drag-source");
  gtk_window_set_default_size(GTK_WINDOW(window), 200, 200);
  GtkWidget *label = gtk_label_new("drag me");
  gtk_window_set_child(GTK_WINDOW(window), label);
  GtkDragSource *source = gtk_drag_source_new();
  gtk_drag_source_set_actions(source, GDK_ACTION_COPY);
  g_signal_connect(source, "prepare", G_CALLBACK(on_prepare), NULL);
  gtk_widget_add_controller(label, GTK_EVENT_CONTROLLER(source));
  gboolean running = TRUE;
  g_signal_connect(window, "close-request", G_CALLBACK(on_close), &running);
  gtk_window_present(GTK_WINDOW(window));
  while (running) g_main_context_iteration(NULL, TRUE);
  return 0;
}
