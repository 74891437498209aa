// The yardstick for start-up: a bare WebKitGTK window that loads one static page from a custom
// scheme, the way Corvale serves its page, and ends on the first frame after the page's script
// has run. Like Corvale under CORVALE_STARTUP_PROBE, it writes the wall-clock milliseconds of
// its milestones (page served, DOM parsed, state (none here: -1), script done, frame) to the
// file that variable names.
#include <gtk/gtk.h>
#include <stdio.h>
#include <stdlib.h>
#include <webkit2/webkit2.h>

static const char kPage[] =
    "<!doctype html><html lang=\"pt-BR\"><head><meta charset=\"utf-8\"><title>Corvale</title>"
    "<style>body{margin:0;background:#0d0d12;color:#e8e6f0;font:400 14px/1.5 sans-serif}"
    "</style></head><body><ul><li>Cliente A</li><li>Cliente B</li><li>Cliente C</li></ul>"
    "<script>performance.mark('rendered')</script></body></html>";

// Resolves two frames after the page's "rendered" mark with the page's milestones.
static const char kWatch[] =
    "return new Promise((resolve) => {"
    "  const at = (n) => { const m = performance.getEntriesByName(n, 'mark')[0];"
    "    return m ? performance.timeOrigin + m.startTime : -1; };"
    "  const report = () => requestAnimationFrame(() => requestAnimationFrame(() => {"
    "    const nav = performance.getEntriesByType('navigation')[0];"
    "    const o = performance.timeOrigin;"
    "    resolve([nav ? o + nav.responseEnd : -1, nav ? o + nav.domInteractive : -1,"
    "      at('state'), at('rendered')].map((t) => t.toFixed(3)).join(' '));"
    "  }));"
    "  if (at('rendered') >= 0) return report();"
    "  new PerformanceObserver((list, observer) => {"
    "    if (list.getEntriesByName('rendered').length) { observer.disconnect(); report(); }"
    "  }).observe({ type: 'mark', buffered: true });"
    "});";

static char* g_marks;

static gboolean on_draw(GtkWidget* view, cairo_t* cr, gpointer data) {
  (void)view, (void)cr, (void)data;
  double frame = (double)g_get_real_time() / 1000.0;
  FILE* out = fopen(getenv("CORVALE_STARTUP_PROBE"), "w");
  if (out) {
    fprintf(out, "%s %.3f\n", g_marks, frame);
    fclose(out);
  }
  _Exit(0);
}

static void on_marks(GObject* view, GAsyncResult* result, gpointer data) {
  (void)data;
  JSCValue* value =
      webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, NULL);
  if (!value) _Exit(3);
  g_marks = jsc_value_to_string(value);
  g_object_unref(value);
  g_signal_connect_after(view, "draw", G_CALLBACK(on_draw), NULL);
  gtk_widget_queue_draw(GTK_WIDGET(view));
}

static void on_load(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  (void)data;
  if (event != WEBKIT_LOAD_COMMITTED) return;
  webkit_web_view_call_async_javascript_function(view, kWatch, -1, NULL, NULL, NULL, NULL, on_marks,
                                                 NULL);
}

static void on_request(WebKitURISchemeRequest* request, gpointer data) {
  (void)data;
  GInputStream* stream = g_memory_input_stream_new_from_data(kPage, sizeof kPage - 1, NULL);
  webkit_uri_scheme_request_finish(request, stream, sizeof kPage - 1, "text/html");
  g_object_unref(stream);
}

int main(int argc, char** argv) {
  if (!getenv("CORVALE_STARTUP_PROBE")) {
    fputs("usage: CORVALE_STARTUP_PROBE=FILE bare_window\n", stderr);
    return 2;
  }
  gtk_init(&argc, &argv);
  WebKitWebContext* web = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(web, "bare", on_request, NULL, NULL);
  webkit_security_manager_register_uri_scheme_as_secure(
      webkit_web_context_get_security_manager(web), "bare");

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1080, 680);
  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load), NULL);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "bare://localhost/index.html");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
