// The viewer's side of a connection: its own signalling socket, the password-authenticated key exchange
// through the native commands, a receive-only peer connection with the "control" channel, a signed offer
// and a verified answer.
import { invoke as shellInvoke } from './shell.js';
import {
  BAD_ANSWER_TEXT,
  DEVICE_LEFT_TEXT,
  ICE_FAILED_TEXT,
  NO_WEBRTC_TEXT,
  OVERSIZED_MESSAGE_TEXT,
  PASSWORD_CHANGED_TEXT,
  REJECT_REASON_TEXT,
  SERVER_CLOSED_TEXT,
  SERVER_HANGUP_TEXT,
  SERVER_UNREACHABLE_TEXT,
  hangupText,
  lookup,
  serverErrorText,
} from './viewerText.js';
import { pageIceServers, viewerSocketAddress } from './viewerWire.js';

const SOCKET_OPEN = 1;

// The longest signalling message read, in characters. The largest honest one is an offer or an answer: an
// SDP with its candidates and tag, a few tens of KB. 1 MiB leaves room for twenty times that and is the
// host's own bound on what it reads from the server; anything longer ends the connection unparsed, before
// it costs the page a parse, a copy or a status line of that size.
export const MAX_MESSAGE_LENGTH = 1 << 20;

const errorText = (error) => (typeof error === 'string' ? error : String(error?.message ?? error));

export class ViewerClient {
  // `platform` replaces the web platform's pieces and the native command call in tests.
  constructor(server, deviceId, password, callbacks, platform = {}) {
    this.server = server;
    this.deviceId = deviceId;
    this.password = password;
    this.callbacks = callbacks;
    this.socket = null;
    this.pc = null;
    this.control = null;
    this.iceServers = [];
    this.queue = Promise.resolve();
    this.authHandle = null;
    // The device proved the password for the current handle: what came before was only the server's word.
    this.authenticated = false;
    this.pendingCandidates = [];
    this.offerSent = false;
    this.stopped = false;
    this.failed = false;
    // An answer has been verified and applied: the device renews its password with each answer, so
    // the password this client holds can no longer work.
    this.answerAccepted = false;
    const pick = (name, fallback) => (name in platform ? platform[name] : fallback);
    this.platform = {
      WebSocket: pick('WebSocket', globalThis.WebSocket),
      RTCPeerConnection: pick('RTCPeerConnection', globalThis.RTCPeerConnection),
      MediaStream: pick('MediaStream', globalThis.MediaStream),
      invoke: pick('invoke', shellInvoke),
    };
  }

  get peer() {
    return this.pc;
  }

  get ended() {
    return this.stopped || this.failed;
  }

  report(state, detail) {
    this.callbacks.onState?.(state, detail);
  }

  start() {
    if (typeof this.platform.RTCPeerConnection !== 'function') {
      this.failed = true;
      this.report('error', NO_WEBRTC_TEXT);
      return;
    }
    this.report('connecting');
    let socket;
    try {
      socket = new this.platform.WebSocket(viewerSocketAddress(this.server, this.deviceId));
    } catch {
      this.fail(SERVER_UNREACHABLE_TEXT + this.server);
      return;
    }
    this.socket = socket;
    socket.onopen = () => {
      if (this.socket === socket && !this.ended) this.report('waiting');
    };
    socket.onerror = () => {
      if (this.socket === socket) this.fail(SERVER_UNREACHABLE_TEXT + this.server);
    };
    socket.onclose = () => {
      if (this.socket !== socket) return;
      this.closePeer();
      this.socket = null;
      if (!this.ended) {
        // The other end closed: the client is over.
        this.stopped = true;
        this.report('closed', SERVER_CLOSED_TEXT);
      }
    };
    socket.onmessage = (event) => {
      // Binary frames are no signalling message: they are dropped unread.
      if (typeof event.data !== 'string') return;
      if (event.data.length > MAX_MESSAGE_LENGTH) {
        this.fail(OVERSIZED_MESSAGE_TEXT);
        return;
      }
      let message;
      try {
        message = JSON.parse(event.data);
      } catch {
        return;
      }
      this.queue = this.queue.then(async () => {
        // "closed" and "error" are final: what was still queued is dropped.
        if (this.ended) return;
        try {
          await this.handle(message);
        } catch (error) {
          this.fail(errorText(error));
        }
      });
    };
  }

  stop() {
    if (this.ended) return;
    this.stopped = true;
    this.closePeer();
    this.closeSocket();
    this.report('closed');
  }

  sendControl(message) {
    if (this.control && this.control.readyState === 'open') this.control.send(JSON.stringify(message));
  }

  setBlockRemoteInput(blocked) {
    this.sendControl({ type: 'block_local_input', blocked });
  }

  fail(text) {
    if (this.ended) return;
    this.failed = true;
    this.closePeer();
    this.closeSocket();
    this.report('error', text);
  }

  closeSocket() {
    const socket = this.socket;
    this.socket = null;
    if (!socket) return;
    try {
      socket.close();
    } catch {
      // Already closing.
    }
  }

  async handle(message) {
    if (message === null || typeof message !== 'object') return;
    switch (message.type) {
      case 'error':
        this.fail(serverErrorText(message));
        break;
      case 'ice_servers':
        this.iceServers = pageIceServers(message.servers);
        break;
      case 'peer_joined':
        // A handshake with a spent password would only cost the device one of its attempts.
        if (this.answerAccepted) this.fail(PASSWORD_CHANGED_TEXT);
        else await this.authenticate();
        break;
      case 'peer_left':
        this.closePeer();
        this.report('waiting', DEVICE_LEFT_TEXT);
        break;
      case 'signal':
        await this.handleSignal(message.signal);
        break;
      default:
        break;
    }
  }

  async handleSignal(signal) {
    if (signal === null || typeof signal !== 'object') return;
    switch (signal.type) {
      case 'pake_reply':
        await this.finishAuthentication(signal.message, signal.proof);
        break;
      case 'rejected':
        this.fail(lookup(REJECT_REASON_TEXT, signal.reason) ?? undefined);
        break;
      case 'answer': {
        const pc = this.pc;
        const handle = this.authHandle;
        if (!pc || handle === null) return;
        try {
          await this.platform.invoke('viewer_verify_answer', { handle, sdp: signal.sdp, auth: signal.auth });
        } catch {
          this.fail(BAD_ANSWER_TEXT);
          return;
        }
        if (this.pc !== pc || this.ended) return;
        await pc.setRemoteDescription({ type: 'answer', sdp: signal.sdp });
        this.answerAccepted = true;
        break;
      }
      case 'ice_candidate': {
        const pc = this.pc;
        if (!pc || typeof signal.candidate !== 'string' || signal.candidate === '') return;
        const init = { candidate: signal.candidate, sdpMLineIndex: signal.sdp_mline_index ?? 0 };
        if (signal.sdp_mid !== null && signal.sdp_mid !== undefined) init.sdpMid = signal.sdp_mid;
        await pc.addIceCandidate(init);
        break;
      }
      case 'hangup': {
        // Before the key exchange has completed nothing shows that the device sent it: anyone who runs the
        // server can, so its reason is not shown as the device's words.
        const text = this.authenticated ? hangupText(signal.reason) : SERVER_HANGUP_TEXT;
        this.closePeer();
        this.fail(text);
        break;
      }
      default:
        break;
    }
  }

  async authenticate() {
    this.closePeer();
    this.report('authenticating');
    const started = await this.platform.invoke('viewer_auth_start', {
      deviceId: this.deviceId,
      password: this.password,
    });
    if (this.ended) {
      // Stopped while the command ran: the record is not needed any more.
      this.endAuth(started?.handle);
      return;
    }
    this.authHandle = started.handle;
    this.send({ type: 'pake_start', message: started.message });
  }

  async finishAuthentication(message, proof) {
    const handle = this.authHandle;
    if (handle === null) return;
    let ours;
    try {
      ours = await this.platform.invoke('viewer_auth_finish', { handle, message, proof });
    } catch {
      // The native side's own reason is never shown.
      this.fail(REJECT_REASON_TEXT.wrong_password);
      return;
    }
    if (this.ended || this.authHandle !== handle) return;
    this.authenticated = true;
    this.send({ type: 'pake_confirm', proof: ours });
    await this.negotiate();
  }

  async negotiate() {
    this.report('negotiating');
    const handle = this.authHandle;
    if (handle === null) return;
    const pc = new this.platform.RTCPeerConnection({ iceServers: this.iceServers });
    this.pc = pc;
    this.offerSent = false;
    this.pendingCandidates = [];
    this.control = pc.createDataChannel('control', { ordered: true });
    pc.addTransceiver('video', { direction: 'recvonly' });
    pc.ontrack = (event) => {
      if (this.pc !== pc) return;
      const stream = event.streams?.[0] ?? new this.platform.MediaStream([event.track]);
      this.callbacks.onStream?.(stream);
    };
    pc.onicecandidate = (event) => {
      if (this.pc !== pc) return;
      const c = event.candidate;
      if (!c || !c.candidate) return;
      const signal = {
        type: 'ice_candidate',
        candidate: c.candidate,
        sdp_mid: c.sdpMid ?? null,
        sdp_mline_index: c.sdpMLineIndex ?? null,
      };
      if (this.offerSent) this.send(signal);
      else this.pendingCandidates.push(signal);
    };
    pc.onconnectionstatechange = () => {
      if (this.pc !== pc) return;
      if (pc.connectionState === 'connected') this.report('live');
      else if (pc.connectionState === 'failed') this.fail(ICE_FAILED_TEXT);
    };
    const offer = await pc.createOffer();
    if (this.pc !== pc) return;
    await pc.setLocalDescription(offer);
    if (this.pc !== pc) return;
    const sdp = pc.localDescription?.sdp ?? '';
    const auth = await this.platform.invoke('viewer_sign_offer', { handle, sdp });
    if (this.pc !== pc || this.ended) return;
    this.send({ type: 'offer', sdp, auth });
    this.offerSent = true;
    for (const signal of this.pendingCandidates) this.send(signal);
    this.pendingCandidates = [];
  }

  send(signal) {
    if (this.socket && this.socket.readyState === SOCKET_OPEN) {
      this.socket.send(JSON.stringify({ type: 'signal', signal }));
    }
  }

  endAuth(handle) {
    if (handle === null || handle === undefined) return;
    Promise.resolve()
      .then(() => this.platform.invoke('viewer_auth_end', { handle }))
      .catch(() => {});
  }

  closePeer() {
    this.control = null;
    const pc = this.pc;
    this.pc = null;
    if (pc) {
      try {
        pc.close();
      } catch {
        // Closing twice is harmless.
      }
    }
    this.callbacks.onStream?.(null);
    const handle = this.authHandle;
    this.authHandle = null;
    this.authenticated = false;
    this.endAuth(handle);
  }
}
