#include "platform/gtk/dialogs.h"

#include <gdk/gdkx.h>

#include <memory>

#include "platform/gtk/icon.h"
#include "platform/gtk/menu.h"
#include "platform/gtk/window.h"

namespace hv::platform {
namespace {

// The alert runAlert is showing; there is only ever one, as it ends the program.
GtkDialog* shownAlert = nullptr;

}  // namespace

void runAlert(const std::string& title, const std::string& message, const std::string& info,
              bool unattended) {
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING,
                                             GTK_BUTTONS_OK, "%s", message.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", info.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  takeMenuKeys(GTK_WINDOW(dialog));
  if (unattended) makeUnattended(GTK_WINDOW(dialog));
  drawIcon();
  // The platform's modal alert: it runs its own loop until it is answered or closed.
  shownAlert = GTK_DIALOG(dialog);
  gtk_dialog_run(GTK_DIALOG(dialog));
  shownAlert = nullptr;
  gtk_widget_destroy(dialog);
}

void endAlert() {
  if (shownAlert) gtk_dialog_response(shownAlert, GTK_RESPONSE_OK);
}

namespace {

struct Chooser {
  FolderRefusal refuse;
  std::function<void(std::optional<std::string>)> done;
  GtkLabel* refusal = nullptr;  // where a refused folder's reason is shown
};

void chooserAnswered(GtkDialog* dialog, gint response, gpointer data) {
  auto* chooser = static_cast<Chooser*>(data);
  std::optional<std::string> chosen;
  if (response == GTK_RESPONSE_ACCEPT) {
    if (char* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      chosen = path;
      g_free(path);
    }
  }
  if (chosen && chooser->refuse) {
    if (std::optional<std::string> why = chooser->refuse(*chosen)) {
      // Not taken: the chooser stays open and says why, so another folder can be chosen.
      // Heard as well as seen: the reason is an alert (its role given as the chooser was
      // made), and a screen reader says an alert as it comes into view; a change of its
      // words alone goes unsaid. So it is taken out of view and shown again each time,
      // the second refusal said as the first was.
      GtkWidget* shown = GTK_WIDGET(chooser->refusal);
      if (gtk_widget_get_visible(shown)) gtk_widget_hide(shown);
      gtk_label_set_text(chooser->refusal, why->c_str());
      if (AtkObject* a = gtk_widget_get_accessible(shown)) atk_object_set_name(a, why->c_str());
      gtk_widget_show(shown);
      return;
    }
  }
  std::unique_ptr<Chooser> owned(chooser);
  g_signal_handlers_disconnect_by_data(dialog, chooser);
  gtk_widget_destroy(GTK_WIDGET(dialog));
  owned->done(std::move(chosen));
}

GtkWidget* wrappedLabel(const std::string& text) {
  GtkWidget* label = gtk_label_new(text.c_str());
  gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
  gtk_label_set_xalign(GTK_LABEL(label), 0);
  gtk_widget_set_margin_start(label, 12);
  gtk_widget_set_margin_end(label, 12);
  gtk_widget_set_margin_top(label, 8);
  return label;
}

}  // namespace

void openFolderChooser(GtkWindow* parent, const std::optional<std::string>& startAt,
                       const std::string& message, const std::string& button, bool unattended,
                       FolderRefusal refuse, std::function<void(std::optional<std::string>)> done) {
  // The title says what the folder is for: it is the chooser's name for assistive
  // technology and for the window list.
  GtkWidget* dialog = gtk_file_chooser_dialog_new(
      "Choose Where to Install Halvik", parent, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "Cancel",
      GTK_RESPONSE_CANCEL, button.c_str(), GTK_RESPONSE_ACCEPT, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_select_multiple(chooser, FALSE);
  gtk_file_chooser_set_create_folders(chooser, TRUE);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  if (startAt) gtk_file_chooser_set_current_folder(chooser, startAt->c_str());
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);

  // The explanation sits above the folder list, as the message of an open panel does;
  // the reason a chosen folder was not taken goes below it, shown only when there is one.
  GtkWidget* label = wrappedLabel(message);
  GtkWidget* refusal = wrappedLabel("");
  gtk_widget_set_name(refusal, "refusal");
  // An alert from the start: the reader hears it when it is shown, which is only after
  // its role is known.
  if (AtkObject* a = gtk_widget_get_accessible(refusal)) atk_object_set_role(a, ATK_ROLE_ALERT);
  GtkWidget* area = gtk_dialog_get_content_area(GTK_DIALOG(dialog));
  gtk_box_pack_start(GTK_BOX(area), label, FALSE, FALSE, 0);
  gtk_box_reorder_child(GTK_BOX(area), label, 0);
  gtk_box_pack_start(GTK_BOX(area), refusal, FALSE, FALSE, 0);
  gtk_box_reorder_child(GTK_BOX(area), refusal, 1);
  gtk_widget_show(label);

  // Modal on `parent`, which the dialog was made transient for above.
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  takeMenuKeys(GTK_WINDOW(dialog));
  if (unattended) makeUnattended(GTK_WINDOW(dialog));
  auto* state = new Chooser{std::move(refuse), std::move(done), GTK_LABEL(refusal)};
  g_signal_connect(dialog, "response", G_CALLBACK(chooserAnswered), state);
  // A person asked for it just now: once mapped, it asks the window manager for the focus
  // with the server's time, which focus-stealing rules accept where "now" (0) may not be.
  if (!unattended)
    g_signal_connect(dialog, "map-event",
                     G_CALLBACK(+[](GtkWidget* w, GdkEvent*, gpointer) -> gboolean {
                       GdkWindow* gdk = gtk_widget_get_window(w);
                       guint32 when = gdk && GDK_IS_X11_WINDOW(gdk) ? gdk_x11_get_server_time(gdk)
                                                                    : GDK_CURRENT_TIME;
                       gtk_window_present_with_time(GTK_WINDOW(w), when);
                       return FALSE;
                     }),
                     nullptr);
  gtk_widget_show(dialog);
}

}  // namespace hv::platform
