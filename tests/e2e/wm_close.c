// Closes a program's windows as a window manager does when a person clicks the close button: a
// WM_DELETE_WINDOW message to each shown top-level window of the process PID that takes it.
// Prints how many windows it asked; fails when there were none.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <stdio.h>
#include <stdlib.h>

static Atom pid_atom, protocols, delete_window;

static int wants_delete(Display* dpy, Window w) {
  Atom* list = NULL;
  int n = 0, found = 0;
  if (XGetWMProtocols(dpy, w, &list, &n)) {
    for (int i = 0; i < n; ++i) found |= list[i] == delete_window;
    XFree(list);
  }
  return found;
}

static long pid_of(Display* dpy, Window w) {
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = NULL;
  long pid = -1;
  if (XGetWindowProperty(dpy, w, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after,
                         &data) == Success &&
      data != NULL) {
    if (type == XA_CARDINAL && format == 32 && count == 1) pid = (long)*(unsigned long*)data;
    XFree(data);
  }
  return pid;
}

// Below a reparenting window manager the program's window is a grandchild of the root.
static int close_below(Display* dpy, Window parent, long pid) {
  Window root, up, *children = NULL;
  unsigned int n = 0;
  int asked = 0;
  if (!XQueryTree(dpy, parent, &root, &up, &children, &n)) return 0;
  for (unsigned int i = 0; i < n; ++i) {
    XWindowAttributes attrs;
    if (!XGetWindowAttributes(dpy, children[i], &attrs) || attrs.map_state != IsViewable) continue;
    if (pid_of(dpy, children[i]) == pid && wants_delete(dpy, children[i])) {
      XEvent ev = {0};
      ev.xclient.type = ClientMessage;
      ev.xclient.window = children[i];
      ev.xclient.message_type = protocols;
      ev.xclient.format = 32;
      ev.xclient.data.l[0] = (long)delete_window;
      ev.xclient.data.l[1] = CurrentTime;
      XSendEvent(dpy, children[i], False, NoEventMask, &ev);
      ++asked;
    } else {
      asked += close_below(dpy, children[i], pid);
    }
  }
  if (children) XFree(children);
  return asked;
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s PID\n", argv[0]);
    return 2;
  }
  Display* dpy = XOpenDisplay(NULL);
  if (!dpy) {
    fprintf(stderr, "wm-close: cannot open the display \"%s\"\n", XDisplayName(NULL));
    return 1;
  }
  pid_atom = XInternAtom(dpy, "_NET_WM_PID", False);
  protocols = XInternAtom(dpy, "WM_PROTOCOLS", False);
  delete_window = XInternAtom(dpy, "WM_DELETE_WINDOW", False);
  const int asked = close_below(dpy, DefaultRootWindow(dpy), strtol(argv[1], NULL, 10));
  XCloseDisplay(dpy);  // flushes the messages
  printf("%d\n", asked);
  return asked > 0 ? 0 : 1;
}
