// The viewer's signalling address and its form of the server's ICE server list.

// The viewer's WebSocket address: the server without trailing slashes, then /view?device=<id>.
export function viewerSocketAddress(server, deviceId) {
  return server.replace(/\/+$/, '') + '/view?device=' + encodeURIComponent(deviceId);
}

// One ICE server entry as the peer connection takes it: the username and credential only when they are
// non-empty texts.
export function pageIceServer(entry) {
  const server = { urls: entry?.urls };
  if (typeof entry?.username === 'string' && entry.username !== '') server.username = entry.username;
  if (typeof entry?.credential === 'string' && entry.credential !== '') server.credential = entry.credential;
  return server;
}

export function pageIceServers(servers) {
  return Array.isArray(servers) ? servers.map(pageIceServer) : [];
}
