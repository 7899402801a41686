// A small GTK program whose one window takes drops, for the drag tests:
//   dnd_drop_target X Y
// Its window sits at X,Y (200 x 100) and prints "ready" once it is shown,
// "over" when a drag first moves over it, "left" when a drag leaves without
// dropping, and on a drop one line per thing it took: "text T" for the text,
// "uri U" for each entry of the uri-list, then "dropped". It quits when
// stdin closes.
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

bool gOver = false;
std::vector<GdkAtom> gPending;

void Say(const char* what, const char* value = nullptr) {
    if (value) std::printf("%s %s\n", what, value);
    else std::printf("%s\n", what);
    std::fflush(stdout);
}

gboolean OnMotion(GtkWidget*, GdkDragContext*, gint, gint, guint, gpointer) {
    if (!gOver) Say("over");
    gOver = true;
    return TRUE;
}

void OnLeave(GtkWidget*, GdkDragContext*, guint, gpointer) {
    // GTK also leaves just before a drop; "left" says a drag went without one.
    if (gPending.empty()) g_idle_add([](gpointer) -> gboolean {
            if (gPending.empty() && gOver) Say("left");
            gOver = false;
            return G_SOURCE_REMOVE;
        }, nullptr);
}

// Both the text and the uri-list, when offered, one request after the other.
gboolean OnDrop(GtkWidget* widget, GdkDragContext* ctx, gint, gint, guint time, gpointer) {
    gPending.clear();
    GdkAtom text = gdk_atom_intern_static_string("UTF8_STRING");
    GdkAtom uris = gdk_atom_intern_static_string("text/uri-list");
    for (GList* t = gdk_drag_context_list_targets(ctx); t; t = t->next) {
        GdkAtom a = GDK_POINTER_TO_ATOM(t->data);
        if (a == text || a == uris) gPending.push_back(a);
    }
    if (gPending.empty()) {
        gtk_drag_finish(ctx, FALSE, FALSE, time);
        return TRUE;
    }
    gtk_drag_get_data(widget, ctx, gPending.front(), time);
    return TRUE;
}

void OnData(GtkWidget* widget, GdkDragContext* ctx, gint, gint, GtkSelectionData* data, guint, guint time, gpointer) {
    if (gPending.empty()) return;
    const GdkAtom asked = gPending.front();
    gPending.erase(gPending.begin());
    if (asked == gdk_atom_intern_static_string("text/uri-list")) {
        gchar** uris = gtk_selection_data_get_uris(data);
        for (gchar** u = uris; u && *u; ++u) Say("uri", *u);
        g_strfreev(uris);
    } else {
        guchar* text = gtk_selection_data_get_text(data);
        Say("text", text ? reinterpret_cast<const char*>(text) : "");
        g_free(text);
    }
    if (!gPending.empty()) {
        gtk_drag_get_data(widget, ctx, gPending.front(), time);
        return;
    }
    Say("dropped");
    gOver = false;
    gtk_drag_finish(ctx, TRUE, FALSE, time);
}

gboolean OnMapped(GtkWidget*, GdkEvent*, gpointer) {
    Say("ready");
    return FALSE;
}

gboolean OnStdin(GIOChannel*, GIOCondition, gpointer) {
    gtk_main_quit();
    return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s X Y\n", argv[0]);
        return 2;
    }
    gtk_init(&argc, &argv);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
    gtk_window_move(GTK_WINDOW(window), std::atoi(argv[1]), std::atoi(argv[2]));
    gtk_window_set_default_size(GTK_WINDOW(window), 200, 100);
    GtkWidget* box = gtk_event_box_new();
    gtk_container_add(GTK_CONTAINER(window), box);
    GtkTargetList* targets = gtk_target_list_new(nullptr, 0);
    gtk_target_list_add_text_targets(targets, 0);
    gtk_target_list_add_uri_targets(targets, 0);
    gtk_drag_dest_set(box, GTK_DEST_DEFAULT_MOTION, nullptr, 0,
                      static_cast<GdkDragAction>(GDK_ACTION_COPY | GDK_ACTION_MOVE | GDK_ACTION_LINK));
    gtk_drag_dest_set_target_list(box, targets);
    gtk_target_list_unref(targets);
    g_signal_connect(box, "drag-motion", G_CALLBACK(OnMotion), nullptr);
    g_signal_connect(box, "drag-leave", G_CALLBACK(OnLeave), nullptr);
    g_signal_connect(box, "drag-drop", G_CALLBACK(OnDrop), nullptr);
    g_signal_connect(box, "drag-data-received", G_CALLBACK(OnData), nullptr);
    g_signal_connect(window, "map-event", G_CALLBACK(OnMapped), nullptr);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    GIOChannel* in = g_io_channel_unix_new(0);
    g_io_add_watch(in, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), OnStdin, nullptr);
    gtk_widget_show_all(window);
    gtk_main();
    g_io_channel_unref(in);
    return 0;
}
