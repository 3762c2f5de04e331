/* desktop-probe: a small GTK 3 application the real-desktop tests read and drive. It prints one
 * JSON line on standard output per change it sees, so a test can check what happened apart from
 * the accessibility tree:
 *
 *   {"event":"ready","pid":N}                      once the main window is shown and has
 *                                                  the focus (the window manager has placed
 *                                                  it); its geometry follows at once
 *   {"event":"geometry","window":{x,y,width,height},"button":{x,y,width,height}}
 *   {"event":"press","count":N}                    the counting button was pressed
 *   {"event":"toggle","label":"Unmute microphone"} the microphone toggle flipped
 *   {"event":"text","widget":"entry","text":"..."} an entry's text changed ("typed": the
 *                                                  typed field, once its keys are handled)
 *   {"event":"keys","widget":"typed"}              the first key reached the empty typed field
 *   {"event":"paste","text":"..."}                 Ctrl+V on the paste area (clipboard text)
 *   {"event":"focus","widget":"entry"}             a widget took the keyboard focus
 *   {"event":"scroll","value":N}                   the row list scrolled
 *
 *   desktop-probe [--title T] [--app-id ID] [--rows N] [--files DIR] [--window TITLE]
 *
 * The text view's range "quick" is selected, and so is the PRIMARY selection once the window
 * is shown. With --files, the files of DIR are rows of links to them (by name), all selected.
 */
#include <gtk/gtk.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static const char* title = "Orvek Probe";
static const char* appId = "org.orvek.Probe";
static int rows = 0;
static const char* filesDir = NULL;
static const char* secondTitle = NULL;
static int presses = 0;
static GtkWidget* mainWindow = NULL;
static GtkWidget* countButton = NULL;
static GtkTextBuffer* notes = NULL;
static GString* typed = NULL;
static guint typedReport = 0;

/* The JSON text of a UTF-8 string, without its quotes (bytes from 0x80 on stay as they are). */
static char* quoted(const char* text) {
  GString* out = g_string_new(NULL);
  for (const unsigned char* p = (const unsigned char*)(text ? text : ""); *p; ++p) {
    if (*p == '"' || *p == '\\') {
      g_string_append_c(out, '\\');
      g_string_append_c(out, (char)*p);
    } else if (*p < 0x20) {
      g_string_append_printf(out, "\\u%04x", *p);
    } else {
      g_string_append_c(out, (char)*p);
    }
  }
  return g_string_free(out, FALSE);
}

static void emit(const char* event, const char* key, const char* text) {
  char* q = quoted(text);
  printf("{\"event\":\"%s\",\"%s\":\"%s\"}\n", event, key, q);
  fflush(stdout);
  g_free(q);
}

static void emitText(const char* event, const char* widget, const char* text) {
  char* q = quoted(text);
  printf("{\"event\":\"%s\",\"widget\":\"%s\",\"text\":\"%s\"}\n", event, widget, q);
  fflush(stdout);
  g_free(q);
}

static void emitGeometry(void) {
  if (!mainWindow || !gtk_widget_get_realized(mainWindow)) return;
  GdkWindow* gw = gtk_widget_get_window(mainWindow);
  GdkRectangle frame;
  gdk_window_get_frame_extents(gw, &frame);
  int ox = 0, oy = 0, bx = 0, by = 0;
  gdk_window_get_origin(gw, &ox, &oy);
  gtk_widget_translate_coordinates(countButton, mainWindow, 0, 0, &bx, &by);
  GtkAllocation a;
  gtk_widget_get_allocation(countButton, &a);
  printf("{\"event\":\"geometry\",\"window\":{\"x\":%d,\"y\":%d,\"width\":%d,\"height\":%d},"
         "\"button\":{\"x\":%d,\"y\":%d,\"width\":%d,\"height\":%d}}\n",
         frame.x, frame.y, frame.width, frame.height, ox + bx, oy + by, a.width, a.height);
  fflush(stdout);
}

static gboolean geometryLater(gpointer data) {
  (void)data;
  emitGeometry();
  return G_SOURCE_REMOVE;
}

static gboolean onConfigure(GtkWidget* w, GdkEvent* e, gpointer data) {
  (void)w, (void)e, (void)data;
  g_timeout_add(50, geometryLater, NULL);
  return FALSE;
}

static void onPress(GtkButton* b, gpointer data) {
  (void)data;
  char label[64];
  snprintf(label, sizeof label, "Pressed %d", ++presses);
  gtk_button_set_label(b, label);
  printf("{\"event\":\"press\",\"count\":%d}\n", presses);
  fflush(stdout);
}

static void onToggle(GtkToggleButton* b, gpointer data) {
  (void)data;
  gtk_button_set_label(GTK_BUTTON(b), gtk_toggle_button_get_active(b) ? "Unmute microphone"
                                                                      : "Mute microphone");
  emit("toggle", "label", gtk_button_get_label(GTK_BUTTON(b)));
}

static void onChanged(GtkEditable* e, gpointer widget) {
  emitText("text", widget, gtk_entry_get_text(GTK_ENTRY(e)));
}

static gboolean onFocus(GtkWidget* w, GdkEvent* e, gpointer widget) {
  (void)w, (void)e;
  emit("focus", "widget", widget);
  return FALSE;
}

static gboolean onPasteKey(GtkWidget* w, GdkEventKey* e, gpointer data) {
  (void)w, (void)data;
  if ((e->state & GDK_CONTROL_MASK) && (e->keyval == GDK_KEY_v || e->keyval == GDK_KEY_V)) {
    char* text = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
    emit("paste", "text", text ? text : "");
    g_free(text);
    return TRUE;
  }
  return FALSE;
}

static gboolean onAreaClick(GtkWidget* w, GdkEventButton* e, gpointer data) {
  (void)e, (void)data;
  gtk_widget_grab_focus(w);
  return TRUE;
}

static gint byName(gconstpointer a, gconstpointer b) {
  return strcmp(*(const char* const*)a, *(const char* const*)b);
}

static void onScroll(GtkAdjustment* a, gpointer data) {
  (void)data;
  printf("{\"event\":\"scroll\",\"value\":%.0f}\n", gtk_adjustment_get_value(a));
  fflush(stdout);
}

/* The typed field: a text-role widget without editable text, so text reaches it only as keys. */
static gboolean reportTyped(gpointer data) {
  (void)data;
  typedReport = 0;
  emitText("text", "typed", typed->str);
  return G_SOURCE_REMOVE;
}

static gboolean onTypedKey(GtkWidget* w, GdkEventKey* e, gpointer data) {
  (void)w, (void)data;
  if (e->state & (GDK_CONTROL_MASK | GDK_MOD1_MASK)) return FALSE;
  gunichar c = e->keyval == GDK_KEY_Return ? '\n' : gdk_keyval_to_unicode(e->keyval);
  if (c == 0 || (c < 0x20 && c != '\n' && c != '\t')) return FALSE;
  if (typed->len == 0) emit("keys", "widget", "typed");
  g_string_append_unichar(typed, c);
  if (!typedReport) typedReport = g_idle_add_full(G_PRIORITY_LOW, reportTyped, NULL, NULL);
  return TRUE;
}

static void named(GtkWidget* w, const char* name) {
  atk_object_set_name(gtk_widget_get_accessible(w), name);
}

static gboolean onShown(gpointer data) {
  (void)data;
  /* Once only: the window can lose the focus and take it again later. */
  static gboolean reported = FALSE;
  if (reported) return G_SOURCE_REMOVE;
  reported = TRUE;
  /* Selected again now that the view is realized: the buffer then claims PRIMARY. */
  GtkTextIter from, to;
  gtk_text_buffer_get_selection_bounds(notes, &from, &to);
  gtk_text_buffer_select_range(notes, &from, &to);
  printf("{\"event\":\"ready\",\"pid\":%d}\n", (int)getpid());
  fflush(stdout);
  emitGeometry();
  return G_SOURCE_REMOVE;
}

/* The window manager gives the window the focus after it has placed and mapped it: the probe is
 * ready then, however long that takes on a loaded machine. Reported when idle, after the layout
 * the focus change brings. */
static void onActiveChanged(GObject* window, GParamSpec* p, gpointer data) {
  (void)p, (void)data;
  if (gtk_window_is_active(GTK_WINDOW(window))) g_idle_add(onShown, NULL);
}

static void activate(GtkApplication* app, gpointer data) {
  (void)data;
  mainWindow = gtk_application_window_new(app);
  gtk_window_set_title(GTK_WINDOW(mainWindow), title);
  gtk_window_set_default_size(GTK_WINDOW(mainWindow), 520, 640);
  gtk_window_move(GTK_WINDOW(mainWindow), 40, 40);
  g_signal_connect(mainWindow, "configure-event", G_CALLBACK(onConfigure), NULL);
  g_signal_connect(mainWindow, "notify::is-active", G_CALLBACK(onActiveChanged), NULL);

  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
  gtk_container_add(GTK_CONTAINER(mainWindow), box);

  countButton = gtk_button_new_with_label("Pressed 0");
  g_signal_connect(countButton, "clicked", G_CALLBACK(onPress), NULL);
  g_signal_connect(countButton, "focus-in-event", G_CALLBACK(onFocus), "button");
  gtk_box_pack_start(GTK_BOX(box), countButton, FALSE, FALSE, 0);

  GtkWidget* toggle = gtk_toggle_button_new_with_label("Mute microphone");
  g_signal_connect(toggle, "toggled", G_CALLBACK(onToggle), NULL);
  gtk_box_pack_start(GTK_BOX(box), toggle, FALSE, FALSE, 0);

  GtkWidget* entry = gtk_entry_new();
  named(entry, "Entry");
  g_signal_connect(entry, "changed", G_CALLBACK(onChanged), "entry");
  g_signal_connect(entry, "focus-in-event", G_CALLBACK(onFocus), "entry");
  gtk_box_pack_start(GTK_BOX(box), entry, FALSE, FALSE, 0);

  GtkWidget* password = gtk_entry_new();
  named(password, "Password");
  gtk_entry_set_visibility(GTK_ENTRY(password), FALSE);
  g_signal_connect(password, "changed", G_CALLBACK(onChanged), "password");
  g_signal_connect(password, "focus-in-event", G_CALLBACK(onFocus), "password");
  gtk_box_pack_start(GTK_BOX(box), password, FALSE, FALSE, 0);

  GtkWidget* disabled = gtk_button_new_with_label("Disabled");
  gtk_widget_set_sensitive(disabled, FALSE);
  gtk_box_pack_start(GTK_BOX(box), disabled, FALSE, FALSE, 0);

  /* A field with the text role whose text cannot be edited. */
  GtkWidget* field = gtk_label_new("Read-only field");
  gtk_label_set_selectable(GTK_LABEL(field), TRUE);
  atk_object_set_role(gtk_widget_get_accessible(field), ATK_ROLE_TEXT);
  named(field, "Read-only field");
  gtk_box_pack_start(GTK_BOX(box), field, FALSE, FALSE, 0);

  GtkWidget* area = gtk_drawing_area_new();
  named(area, "Paste area");
  gtk_widget_set_size_request(area, 200, 30);
  gtk_widget_set_can_focus(area, TRUE);
  gtk_widget_add_events(area, GDK_KEY_PRESS_MASK | GDK_BUTTON_PRESS_MASK | GDK_FOCUS_CHANGE_MASK);
  g_signal_connect(area, "key-press-event", G_CALLBACK(onPasteKey), NULL);
  g_signal_connect(area, "button-press-event", G_CALLBACK(onAreaClick), NULL);
  g_signal_connect(area, "focus-in-event", G_CALLBACK(onFocus), "paste");
  gtk_box_pack_start(GTK_BOX(box), area, FALSE, FALSE, 0);

  GtkWidget* view = gtk_text_view_new();
  named(view, "Notes");
  notes = gtk_text_view_get_buffer(GTK_TEXT_VIEW(view));
  gtk_text_buffer_set_text(notes, "The quick brown fox", -1);
  GtkTextIter from, to;
  gtk_text_buffer_get_iter_at_offset(notes, &from, 4);
  gtk_text_buffer_get_iter_at_offset(notes, &to, 9);
  gtk_text_buffer_select_range(notes, &from, &to);
  g_signal_connect(view, "focus-in-event", G_CALLBACK(onFocus), "notes");
  gtk_box_pack_start(GTK_BOX(box), view, FALSE, FALSE, 0);

  if (rows > 0 || filesDir) {
    GtkWidget* scroller = gtk_scrolled_window_new(NULL, NULL);
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroller), GTK_POLICY_NEVER,
                                   GTK_POLICY_ALWAYS);
    g_signal_connect(gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(scroller)),
                     "value-changed", G_CALLBACK(onScroll), NULL);
    GtkWidget* list = gtk_list_box_new();
    named(list, "Rows");
    for (int i = 0; i < rows; ++i) {
      char text[32];
      snprintf(text, sizeof text, "Row %d", i);
      gtk_list_box_insert(GTK_LIST_BOX(list), gtk_label_new(text), -1);
    }
    if (filesDir) {
      GDir* dir = g_dir_open(filesDir, 0, NULL);
      const char* name;
      GPtrArray* names = g_ptr_array_new_with_free_func(g_free);
      while (dir && (name = g_dir_read_name(dir))) g_ptr_array_add(names, g_strdup(name));
      if (dir) g_dir_close(dir);
      g_ptr_array_sort(names, byName);
      gtk_list_box_set_selection_mode(GTK_LIST_BOX(list), GTK_SELECTION_MULTIPLE);
      for (guint i = 0; i < names->len; ++i) {
        name = g_ptr_array_index(names, i);
        char* path = g_build_filename(filesDir, name, NULL);
        char* uri = g_filename_to_uri(path, NULL, NULL);
        GtkWidget* link = gtk_link_button_new_with_label(uri ? uri : "", name);
        gtk_list_box_insert(GTK_LIST_BOX(list), link, -1);
        gtk_list_box_select_row(GTK_LIST_BOX(list),
                                GTK_LIST_BOX_ROW(gtk_widget_get_parent(link)));
        g_free(uri);
        g_free(path);
      }
      g_ptr_array_free(names, TRUE);
    }
    gtk_container_add(GTK_CONTAINER(scroller), list);
    gtk_box_pack_start(GTK_BOX(box), scroller, TRUE, TRUE, 0);
  }

  /* Last in the box, so the paths of the widgets above stay as they were. */
  GtkWidget* typedField = gtk_drawing_area_new();
  typed = g_string_new(NULL);
  named(typedField, "Typed field");
  atk_object_set_role(gtk_widget_get_accessible(typedField), ATK_ROLE_TEXT);
  gtk_widget_set_size_request(typedField, 200, 30);
  gtk_widget_set_can_focus(typedField, TRUE);
  gtk_widget_add_events(typedField, GDK_KEY_PRESS_MASK | GDK_BUTTON_PRESS_MASK | GDK_FOCUS_CHANGE_MASK);
  g_signal_connect(typedField, "key-press-event", G_CALLBACK(onTypedKey), NULL);
  g_signal_connect(typedField, "button-press-event", G_CALLBACK(onAreaClick), NULL);
  g_signal_connect(typedField, "focus-in-event", G_CALLBACK(onFocus), "typed");
  gtk_box_pack_end(GTK_BOX(box), typedField, FALSE, FALSE, 0);

  if (secondTitle) {
    GtkWidget* second = gtk_application_window_new(app);
    gtk_window_set_title(GTK_WINDOW(second), secondTitle);
    gtk_window_set_default_size(GTK_WINDOW(second), 300, 200);
    gtk_window_move(GTK_WINDOW(second), 700, 60);
    gtk_container_add(GTK_CONTAINER(second), gtk_label_new(secondTitle));
    gtk_widget_show_all(second);
  }
  gtk_widget_show_all(mainWindow);
  gtk_window_present(GTK_WINDOW(mainWindow));
}

int main(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!strcmp(argv[i], "--title")) title = argv[i + 1];
    else if (!strcmp(argv[i], "--app-id")) appId = argv[i + 1];
    else if (!strcmp(argv[i], "--rows")) rows = atoi(argv[i + 1]);
    else if (!strcmp(argv[i], "--files")) filesDir = argv[i + 1];
    else if (!strcmp(argv[i], "--window")) secondTitle = argv[i + 1];
    else {
      fprintf(stderr, "desktop-probe: unknown option %s\n", argv[i]);
      return 2;
    }
  }
  GtkApplication* app = gtk_application_new(appId, G_APPLICATION_NON_UNIQUE);
  g_signal_connect(app, "activate", G_CALLBACK(activate), NULL);
  char* args[] = {argv[0], NULL};
  int status = g_application_run(G_APPLICATION(app), 1, args);
  g_object_unref(app);
  return status;
}
