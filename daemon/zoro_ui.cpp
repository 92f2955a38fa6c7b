#include "zoro_ui.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <time.h>
#include <unistd.h>

#include "properties.h"
#include "wex_utils.h"
#include "zoro_display.h"
#include "zoro_log.h"

// The screen: white, the "restore" picture in the middle, the first text
// line at half height and the second a tenth of the height above the bottom,
// both centred. Text lines are images, one per language.

static const char DEFAULT_BACKLIGHT[] = "/sys/class/leds/lcd-backlight/brightness";

enum {
    BRIGHTNESS = 80,
    STOP_WAIT_MS = 100,
    STOP_WAITS = 10,
};

enum image_index {
    IMAGE_RESTORE,
    IMAGE_FONT1_CN,
    IMAGE_FONT1_TW,
    IMAGE_FONT1_US,
    IMAGE_FONT2_CN,
    IMAGE_FONT2_TW,
    IMAGE_FONT2_US,
    IMAGE_COUNT,
};

static const char *const IMAGE_NAMES[IMAGE_COUNT] = {
    "restore", "font1_cn", "font1_tw", "font1_us", "font2_cn", "font2_tw", "font2_us",
};

// The languages of the text lines, in the order of their images.
enum country {
    COUNTRY_CN,
    COUNTRY_TW,
    COUNTRY_US,
};

static pthread_mutex_t g_ui_lock = PTHREAD_MUTEX_INITIALIZER;
static bool g_started;                         // the display was set up once
static display_surface *g_images[IMAGE_COUNT]; // null for a missing image
static bool g_backlight_reported;
static const char *g_backlight_path = DEFAULT_BACKLIGHT;

void zoro_ui_set_backlight_for_test(const char *path) {
    g_backlight_path = path;
}

static bool is_confirmation(const char *text, int length) {
    if (!text) return false;
    return (length >= 2 && strncasecmp(text, "OK", 2) == 0) ||
           (length >= 3 && strncasecmp(text, "YES", 3) == 0);
}

static void sleep_ms(int ms) {
    timespec t = {ms / 1000, (long)(ms % 1000) * 1000000L};
    while (nanosleep(&t, &t) < 0 && errno == EINTR) {
    }
}

// Asks init to stop the phone's UI so that nothing else draws on the
// framebuffer, and waits about a second at most for the compositor to go.
static void stop_android_ui() {
    if (property_set("ctl.stop", "zygote") < 0) LOG_ERROR("ctl.stop zygote failed");
    if (property_set("ctl.stop", "surfaceflinger") < 0) LOG_ERROR("ctl.stop surfaceflinger failed");
    char state[PROPERTY_VALUE_MAX];
    for (int waits = 0; waits < STOP_WAITS; waits++) {
        property_get("init.svc.surfaceflinger", state, "");
        if (strncasecmp(state, "stopped", 7) == 0) return;
        sleep_ms(STOP_WAIT_MS);
    }
}

static country read_country() {
    char value[PROPERTY_VALUE_MAX];
    property_get("persist.sys.country", value, "");
    if (strncasecmp(value, "TW", 2) == 0) return COUNTRY_TW;
    if (strncasecmp(value, "US", 2) == 0) return COUNTRY_US;
    return COUNTRY_CN;
}

static void write_backlight(int value) {
    int fd = open(g_backlight_path, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        if (!g_backlight_reported)
            fprintf(stderr, "write_int failed to open %s\n", g_backlight_path);
        g_backlight_reported = true;
        return;
    }
    char text[16];
    int len = snprintf(text, sizeof(text), "%d\n", value);
    // A backlight that refuses the value leaves the screen as it is.
    (void)!write(fd, text, (size_t)len);
    close(fd);
}

static void draw_restore_screen(country c) {
    int width = display_width(), height = display_height();
    display_color(255, 255, 255, 255);
    display_fill(0, 0, width, height);

    const display_surface *picture = g_images[IMAGE_RESTORE];
    int w = surface_width(picture), h = surface_height(picture);
    if (w > width) w = width;
    if (h > height) h = height;
    display_blit(picture, 0, 0, w, h, (width - w) / 2, (height - h) / 2);

    display_draw_centered(g_images[IMAGE_FONT1_CN + (int)c], height / 2);
    display_draw_centered(g_images[IMAGE_FONT2_CN + (int)c], height - height / 10);
    display_flip();
}

int zoro_ui_init(const char *text, int length, int id) {
    if (id <= 0) {
        LOG_ERROR("restore confirmation with no waiting stream, ignored");
        return 0;
    }
    if (!is_confirmation(text, length)) {
        send_msg(id, WEX_BREAK);
        return 0;
    }
    pthread_mutex_lock(&g_ui_lock);
    stop_android_ui();
    country c = read_country();
    if (!g_started) {
        // Without a display the images are still loaded; the drawing then
        // does nothing.
        (void)display_init();
        for (int i = 0; i < IMAGE_COUNT; i++) {
            int code = surface_load(IMAGE_NAMES[i], &g_images[i]);
            if (code < 0) LOG_ERROR("Missing bitmap %s\n(Code %d)\n", IMAGE_NAMES[i], code);
        }
        g_started = true;
    }
    write_backlight(BRIGHTNESS);
    draw_restore_screen(c);
    set_restore_mode(1);
    pthread_mutex_unlock(&g_ui_lock);
    send_msg(id, WEX_FINISH);
    return 0;
}
