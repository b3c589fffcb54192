// The dialog of a start that failed speaks German whatever the system's
// language.
#include "shell/gtk_app.hpp"

#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <cstdlib>

using namespace pallwick;

TEST(ErrorDialog, ItsOnlyButtonClosesItAndSaysSchliessen) {
    // gtk_init_check reports failure where gtk_init would end the process, so a machine without a
    // screen skips the test.
    if (!std::getenv("DISPLAY") || !gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "needs a display";
    GtkWidget* d = shell::error_dialog(nullptr, "Pallwick konnte nicht starten", "Datenbank kaputt");
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(d)), "Pallwick konnte nicht starten");
    EXPECT_TRUE(gtk_window_get_modal(GTK_WINDOW(d)));

    // Looked up by its response, not by its position. The underscore in the label marks the
    // shortcut letter and is not shown.
    GtkWidget* close = gtk_dialog_get_widget_for_response(GTK_DIALOG(d), GTK_RESPONSE_CLOSE);
    ASSERT_TRUE(close && GTK_IS_BUTTON(close));
    EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(close)), "_Schließen");
    EXPECT_TRUE(gtk_button_get_use_underline(GTK_BUTTON(close)));

    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    GList* buttons = gtk_container_get_children(GTK_CONTAINER(gtk_dialog_get_action_area(GTK_DIALOG(d))));
    G_GNUC_END_IGNORE_DEPRECATIONS
    EXPECT_EQ(g_list_length(buttons), 1u);
    // Frees the list only; the button belongs to the dialog and goes with it.
    g_list_free(buttons);
    gtk_widget_destroy(d);
}
