// The start-up benchmark's probe: inert unless the benchmark arms it.
#include "startup_probe.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace corvale::desktop {

namespace {

// Resolves two frames after the page's "rendered" mark with the page's milestones.
constexpr char kWatch[] = R"JS(return new Promise((resolve) => {
  const at = (n) => {
    const m = performance.getEntriesByName(n, 'mark')[0];
    return m ? performance.timeOrigin + m.startTime : -1;
  };
  const report = () => requestAnimationFrame(() => requestAnimationFrame(() => {
    const nav = performance.getEntriesByType('navigation')[0];
    const o = performance.timeOrigin;
    resolve([nav ? o + nav.responseEnd : -1, nav ? o + nav.domInteractive : -1, at('state'),
      at('rendered')].map((t) => t.toFixed(3)).join(' '));
  }));
  if (at('rendered') >= 0) return report();
  new PerformanceObserver((list, observer) => {
    if (list.getEntriesByName('rendered').length) { observer.disconnect(); report(); }
  }).observe({ type: 'mark', buffered: true });
});)JS";

// Carries the page's milestones from on_marks to on_draw; it is filled before the draw handler is
// connected.
std::string g_marks;

// Runs on the first draw after the marks arrived and ends the process there, so it writes one
// line: the page's four times, then the frame time. g_get_real_time counts microseconds, and
// dividing by 1000 puts the frame on the same millisecond epoch scale as performance.timeOrigin.
gboolean on_draw(GtkWidget*, cairo_t*, gpointer) {
  double frame = double(g_get_real_time()) / 1000.0;
  if (FILE* out = std::fopen(std::getenv("CORVALE_STARTUP_PROBE"), "w")) {
    std::fprintf(out, "%s %.3f\n", g_marks.c_str(), frame);
    std::fclose(out);
  }
  // _Exit skips destructors and buffered output, which is why the file is closed first.
  std::_Exit(0);
}

void on_marks(GObject* view, GAsyncResult* result, gpointer) {
  JSCValue* value =
      webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
  // No error object is requested, so a failed script shows only as null and ends the process with
  // status 3.
  if (!value) std::_Exit(3);
  char* text = jsc_value_to_string(value);
  g_marks = text;
  g_free(text);
  g_object_unref(value);
  // Connecting after the default handler times the frame once the view has drawn itself;
  // connecting before queue_draw makes sure the requested draw is seen.
  g_signal_connect_after(view, "draw", G_CALLBACK(on_draw), nullptr);
  gtk_widget_queue_draw(GTK_WIDGET(view));
}

void on_load(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  // The script has to run in the new page's document, which is in place from the commit on; its
  // promise then waits for the page's mark.
  if (event != WEBKIT_LOAD_COMMITTED) return;
  webkit_web_view_call_async_javascript_function(view, kWatch, -1, nullptr, nullptr, nullptr,
                                                 nullptr, on_marks, nullptr);
}

}  // namespace

// Has to be called before the view loads its page, or the commit event passes unseen.
void arm_startup_probe(WebKitWebView* view) {
  if (!std::getenv("CORVALE_STARTUP_PROBE")) return;
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load), nullptr);
}

}  // namespace corvale::desktop
