// The data channels the peer opens: their GStreamer signals turned into one ordered event stream per
// channel that ends exactly once, held until the peer's certificate is verified; the sends; and the
// end of every channel when the connection ends or the peer's SCTP association is gone.
#include "agent/rtc/data_channel.h"

#include <cstring>

#include "agent/rtc/detail/connection.h"

namespace nimbrolan::rtc {
using namespace detail;

// Keeps each stream ordered and ending once. After the first DataChannelEnd, later events such as
// an on-error after an on-close are dropped, and without a callback events wait in pending. The
// callback runs with the mutex released, since a callback that sends would deadlock in
// channel_usable, which takes the same mutex.
void DataChannel::Impl::deliver(DataChannelEvent event) {
    std::unique_lock lock(mutex);
    if (ended) return;
    const bool end = std::holds_alternative<DataChannelEnd>(event);
    if (end) ended = true;
    if (!callback) {
        pending.push_back(std::move(event));
        return;
    }
    auto cb = callback;
    if (end) callback = nullptr;  // nothing follows; drop what the callback captured
    lock.unlock();
    cb(std::move(event));
}

// Replays what was queued. If the end was already queued, e.g. two messages then the end, cb is
// handed all three but is not kept.
void DataChannel::Impl::set_callback(EventCallback cb) {
    std::unique_lock lock(mutex);
    auto queued = std::move(pending);
    pending.clear();
    const bool over = ended;
    callback = over ? nullptr : cb;
    lock.unlock();
    for (auto& event : queued) cb(std::move(event));
}

namespace {

// The channel is held weakly so the signal handlers do not keep the Impl alive, and events for an
// Impl that is gone are dropped.
struct ChannelLink {
    Link link;
    std::weak_ptr<DataChannel::Impl> channel;
};

void free_channel_link(gpointer data, GClosure*) {
    delete static_cast<ChannelLink*>(data);
}

// Hands a channel event to the event thread, where it waits for the peer's verification.
void post_channel_event(gpointer data, DataChannelEvent event) {
    auto* link = static_cast<ChannelLink*>(data);
    // Two hops: the streaming thread only posts, and on the event thread when_verified holds the
    // event until the peer's certificate is verified.
    post_to(&link->link, [weak = link->channel, event = std::move(event)](PeerConnection::Impl& s) mutable {
        s.when_verified([weak, event = std::move(event)]() mutable {
            if (auto ch = weak.lock()) ch->deliver(std::move(event));
        });
    });
}

void on_channel_string(GstWebRTCDataChannel*, gchar* text, gpointer data) {
    DataChannelMessage message;
    // A null text gives an empty text message, and text is taken only up to its first NUL.
    if (text != nullptr) message.data.assign(text, text + std::strlen(text));
    post_channel_event(data, std::move(message));
}

void on_channel_data(GstWebRTCDataChannel*, GBytes* bytes, gpointer data) {
    DataChannelMessage message;
    message.binary = true;
    if (bytes != nullptr) {
        gsize size = 0;
        const auto* p = static_cast<const std::uint8_t*>(g_bytes_get_data(bytes, &size));
        if (p != nullptr) message.data.assign(p, p + size);
    }
    post_channel_event(data, std::move(message));
}

// Close and error both end the stream, and if both fire, deliver passes on only the first.
void on_channel_close(GstWebRTCDataChannel*, gpointer data) {
    post_channel_event(data, DataChannelEnd{});
}

void on_channel_error(GstWebRTCDataChannel*, GError*, gpointer data) {
    post_channel_event(data, DataChannelEnd{});
}

void on_data_channel(GstElement*, GstWebRTCDataChannel* channel, gpointer data) {
    if (channel == nullptr) return;
    const auto* link = static_cast<const Link*>(data);
    auto impl = std::make_shared<DataChannel::Impl>();
    const GText label = string_property(channel, "label");
    impl->label = label ? label.get() : "";
    impl->channel = GST_WEBRTC_DATA_CHANNEL(gst_object_ref(channel));
    impl->connection = link->connection;
    impl->dispatcher = link->dispatcher;
    // Each signal gets its own ChannelLink, which that closure's destroy notify frees.
    const auto connect = [&](const char* name, auto* callback) {
        g_signal_connect_data(channel, name, reinterpret_cast<GCallback>(callback),
                              new ChannelLink{*link, impl}, free_channel_link, static_cast<GConnectFlags>(0));
    };
    connect("on-message-string", &on_channel_string);
    connect("on-message-data", &on_channel_data);
    connect("on-close", &on_channel_close);
    connect("on-error", &on_channel_error);
    // On the event thread the channel is listed for end_channels at once. It is handed to the
    // handler only after verification, and only while the connection is live.
    post_to(data, [impl](PeerConnection::Impl& s) {
        s.channels.push_back(impl);
        s.when_verified([&s, impl] {
            if (s.live()) s.handler->on_data_channel(std::make_shared<DataChannel>(impl));
        });
    });
}

}  // namespace

void PeerConnection::Impl::watch_data_channels() {
    connect_signal(webrtc, "on-data-channel", &on_data_channel, shared_from_this());
}

// Channels that already ended ignore this, so each callback still sees one end.
void PeerConnection::Impl::end_channels() {
    auto list = std::move(channels);
    channels.clear();
    for (auto& channel : list) channel->deliver(DataChannelEnd{});
}

DataChannel::DataChannel(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
DataChannel::~DataChannel() = default;

const std::string& DataChannel::label() const {
    return impl_->label;
}

// Posting orders set_callback with deliver. The callback is captured by copy, not moved, because
// if there is no dispatcher or post fails after stop, it is still needed below.
void DataChannel::on_event(EventCallback callback) {
    if (auto dispatcher = impl_->dispatcher.lock()) {
        if (dispatcher->post([impl = impl_, callback]() mutable { impl->set_callback(std::move(callback)); }))
            return;
    }
    impl_->set_callback(std::move(callback));
}

namespace {
Status channel_usable(DataChannel::Impl& impl) {
    auto pc = impl.connection.lock();
    // Checked in this order: a gone, closed, failed or dropped connection, then an unverified
    // peer, then an ended channel.
    if (!pc || pc->closed || pc->failed || pc->dropped) return Error("data channel is closed");
    if (!pc->verified) return Error("data channel is not open");
    std::lock_guard lock(impl.mutex);
    if (impl.ended) return Error("data channel is closed");
    return {};
}
}  // namespace

Status DataChannel::send_text(std::string_view text) {
    NIMBROLAN_TRY_STATUS(channel_usable(*impl_));
    // The text goes out as a C string, so an embedded NUL would silently cut it short.
    if (text.find('\0') != std::string_view::npos) return Error("text message contains a NUL character");
    GError* error = nullptr;
    const std::string copy(text);
    if (!gst_webrtc_data_channel_send_string_full(impl_->channel, copy.c_str(), &error)) {
        std::string message = error != nullptr ? error->message : "unknown error";
        if (error != nullptr) g_error_free(error);
        return Error("cannot send on data channel: " + message);
    }
    return {};
}

Status DataChannel::send_binary(std::span<const std::uint8_t> data) {
    NIMBROLAN_TRY_STATUS(channel_usable(*impl_));
    GBytes* bytes = g_bytes_new(data.data(), data.size());
    GError* error = nullptr;
    const gboolean sent = gst_webrtc_data_channel_send_data_full(impl_->channel, bytes, &error);
    g_bytes_unref(bytes);
    if (!sent) {
        std::string message = error != nullptr ? error->message : "unknown error";
        if (error != nullptr) g_error_free(error);
        return Error("cannot send on data channel: " + message);
    }
    return {};
}

void DataChannel::close() {
    auto pc = impl_->connection.lock();
    // Unlike the sends, this ignores dropped and verification. The end reaches the callback later,
    // through on-close, on-error or end_channels.
    if (!pc || pc->closed || pc->failed) return;
    gst_webrtc_data_channel_close(impl_->channel);
}

}  // namespace nimbrolan::rtc
