// The X11 presenter: a shared-memory image on a connection of its own, shown without waiting.
//
// SDL's own X11 frame buffer ends every update with an XSync, a round trip to the server on
// every frame. Here the image is put with a completion event instead, and the wait for that
// event is deferred to the next paint into the same memory; at a hundred frames a second the
// server has long finished by then, so the program never blocks on it. The completion events
// come on a connection of our own, where SDL's event pump cannot swallow them.
#include "forms/presenter.h"

#include <SDL.h>

#if defined(SDL_VIDEO_DRIVER_X11)
#include <SDL_syswm.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#endif

namespace rn::forms {

#if defined(SDL_VIDEO_DRIVER_X11)

namespace {

bool g_attach_failed = false;
int NoteAttachError(Display*, XErrorEvent*) {
  g_attach_failed = true;
  return 0;
}

class X11Presenter final : public Presenter {
 public:
  ~X11Presenter() override {
    if (surface_) SDL_FreeSurface(surface_);
    if (attached_) {
      // Whatever the server still reads from the segment must be done before it goes.
      BeginPaint();
      XShmDetach(display_, &shm_);
      XSync(display_, False);
    }
    if (image_) {
      image_->data = nullptr;  // the segment is not Xlib's to free
      XDestroyImage(image_);
    }
    if (shm_.shmaddr && shm_.shmaddr != reinterpret_cast<char*>(-1)) shmdt(shm_.shmaddr);
    if (gc_) XFreeGC(display_, gc_);
    if (display_) XCloseDisplay(display_);
  }

  bool Open(const char* display_name, ::Window window, int width, int height) {
    display_ = XOpenDisplay(display_name);
    if (!display_ || !XShmQueryExtension(display_)) return false;
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(display_, window, &attributes)) return false;
    const Visual* v = attributes.visual;
    // Our pixels are XRGB 8:8:8:8 in host order: the visual must take exactly that. SDL gives a
    // DirectColor window an identity colour map, so such a window shows the pixels as they are.
    if ((v->c_class != TrueColor && v->c_class != DirectColor) || v->red_mask != 0xFF0000 ||
        v->green_mask != 0xFF00 || v->blue_mask != 0xFF)
      return false;
    image_ = XShmCreateImage(display_, attributes.visual, unsigned(attributes.depth), ZPixmap, nullptr, &shm_,
                             unsigned(width), unsigned(height));
    const bool host_lsb = SDL_BYTEORDER == SDL_LIL_ENDIAN;
    if (!image_ || image_->bits_per_pixel != 32 || (image_->byte_order == LSBFirst) != host_lsb) return false;
    shm_.shmid = shmget(IPC_PRIVATE, size_t(image_->bytes_per_line) * size_t(height), IPC_CREAT | 0600);
    if (shm_.shmid < 0) return false;
    shm_.shmaddr = image_->data = static_cast<char*>(shmat(shm_.shmid, nullptr, 0));
    shm_.readOnly = False;
    if (shm_.shmaddr == reinterpret_cast<char*>(-1)) {
      shmctl(shm_.shmid, IPC_RMID, nullptr);
      return false;
    }
    // A server on another machine refuses the segment; ask once, with a round trip, and find out.
    g_attach_failed = false;
    XErrorHandler previous = XSetErrorHandler(NoteAttachError);
    const bool sent = XShmAttach(display_, &shm_);
    XSync(display_, False);
    XSetErrorHandler(previous);
    // Marked for removal now: it goes when both of us have let go of it, also if we crash.
    shmctl(shm_.shmid, IPC_RMID, nullptr);
    if (!sent || g_attach_failed) return false;
    attached_ = true;
    window_ = window;
    gc_ = XCreateGC(display_, window, 0, nullptr);
    completion_type_ = XShmGetEventBase(display_) + ShmCompletion;
    surface_ = SDL_CreateRGBSurfaceWithFormatFrom(image_->data, width, height, 32, image_->bytes_per_line,
                                                  SDL_PIXELFORMAT_RGB888);
    if (surface_) SDL_SetSurfaceBlendMode(surface_, SDL_BLENDMODE_NONE);
    return gc_ && surface_;
  }

  SDL_Surface* Surface() override { return surface_; }

  void BeginPaint() override {
    XEvent event;
    // Usually the completion is queued already; otherwise wait for it.
    while (in_flight_ > 0) {
      if (XCheckTypedEvent(display_, completion_type_, &event)) {
        --in_flight_;
      } else {
        XIfEvent(display_, &event, [](Display*, XEvent* e, XPointer type) {
          return e->type == *reinterpret_cast<int*>(type) ? True : False;
        }, reinterpret_cast<XPointer>(&completion_type_));
        --in_flight_;
      }
    }
  }

  void Present(const TRect& rect) override {
    // The server refuses a rectangle that leaves the image, and Xlib then ends the process.
    const TRect r = rect.Intersect({0, 0, image_->width, image_->height});
    if (r.Empty()) return;
    XShmPutImage(display_, window_, gc_, image_, r.left, r.top, r.left, r.top, unsigned(r.Width()),
                 unsigned(r.Height()), True);
    ++in_flight_;
    XFlush(display_);
  }

 private:
  Display* display_ = nullptr;
  ::Window window_ = 0;
  GC gc_ = nullptr;
  XImage* image_ = nullptr;
  XShmSegmentInfo shm_{};
  bool attached_ = false;
  int completion_type_ = 0;
  int in_flight_ = 0;
  SDL_Surface* surface_ = nullptr;
};

}  // namespace

std::unique_ptr<Presenter> CreateX11Presenter(SDL_Window* window, int width, int height) {
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  if (!window || !SDL_GetWindowWMInfo(window, &info) || info.subsystem != SDL_SYSWM_X11) return nullptr;
  if (width <= 0 || height <= 0) return nullptr;
  auto presenter = std::make_unique<X11Presenter>();
  if (!presenter->Open(DisplayString(info.info.x11.display), info.info.x11.window, width, height)) return nullptr;
  return presenter;
}

#else

std::unique_ptr<Presenter> CreateX11Presenter(SDL_Window*, int, int) { return nullptr; }

#endif

}  // namespace rn::forms
