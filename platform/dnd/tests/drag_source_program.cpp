// A small GTK program whose one window is a drag source, for the drag tests:
//   dnd_drag_source X Y text TEXT   offers TEXT as text (every text type)
//   dnd_drag_source X Y uri URI     offers URI as a uri-list
// Its window sits at X,Y (200 x 100) and prints "ready" once it is shown,
// "accepted" once a target under a drag from it has said it takes the drag,
// then "ended" when the drag ends; it quits when stdin closes.
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string gKind, gValue;

void OnDataGet(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer) {
    if (gKind == "uri") {
        gchar* uris[] = {const_cast<gchar*>(gValue.c_str()), nullptr};
        gtk_selection_data_set_uris(data, uris);
    } else {
        gtk_selection_data_set_text(data, gValue.c_str(), -1);
    }
}

gboolean OnMapped(GtkWidget*, GdkEvent*, gpointer) {
    std::printf("ready\n");
    std::fflush(stdout);
    return FALSE;
}

guint gWatch = 0;

// A release before the target's answer has reached us ends the drag with a
// leave, not a drop: a pointer that lets go at once must wait for this.
gboolean WatchAnswer(gpointer context) {
    if (gdk_drag_context_get_selected_action(static_cast<GdkDragContext*>(context)) == 0) return G_SOURCE_CONTINUE;
    std::printf("accepted\n");
    std::fflush(stdout);
    gWatch = 0;
    return G_SOURCE_REMOVE;
}

void OnBegin(GtkWidget*, GdkDragContext* context, gpointer) {
    gWatch = g_timeout_add_full(G_PRIORITY_DEFAULT, 10, WatchAnswer, g_object_ref(context), g_object_unref);
}

void OnEnded(GtkWidget*, GdkDragContext*, gpointer) {
    if (gWatch) g_source_remove(gWatch);
    gWatch = 0;
    std::printf("ended\n");
    std::fflush(stdout);
}

gboolean OnStdin(GIOChannel*, GIOCondition, gpointer) {
    gtk_main_quit();
    return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s X Y text|uri VALUE\n", argv[0]);
        return 2;
    }
    gtk_init(&argc, &argv);
    gKind = argv[3];
    gValue = argv[4];
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
    gtk_window_move(GTK_WINDOW(window), std::atoi(argv[1]), std::atoi(argv[2]));
    gtk_window_set_default_size(GTK_WINDOW(window), 200, 100);
    GtkWidget* box = gtk_event_box_new();
    gtk_container_add(GTK_CONTAINER(window), box);
    GtkTargetList* targets = gtk_target_list_new(nullptr, 0);
    if (gKind == "uri") gtk_target_list_add_uri_targets(targets, 0);
    else gtk_target_list_add_text_targets(targets, 0);
    gtk_drag_source_set(box, GDK_BUTTON1_MASK, nullptr, 0, GDK_ACTION_COPY);
    gtk_drag_source_set_target_list(box, targets);
    gtk_target_list_unref(targets);
    g_signal_connect(box, "drag-data-get", G_CALLBACK(OnDataGet), nullptr);
    g_signal_connect(box, "drag-begin", G_CALLBACK(OnBegin), nullptr);
    g_signal_connect(box, "drag-end", G_CALLBACK(OnEnded), nullptr);
    g_signal_connect(window, "map-event", G_CALLBACK(OnMapped), nullptr);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    GIOChannel* in = g_io_channel_unix_new(0);
    g_io_add_watch(in, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), OnStdin, nullptr);
    gtk_widget_show_all(window);
    gtk_main();
    g_io_channel_unref(in);
    return 0;
}
