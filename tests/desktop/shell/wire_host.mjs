// nimbrolan-test-wire-host driven from a test: commands go in as JSON lines, its events come back the same way.
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';
import { startProgramPage, startScreen, waitFor } from './cdp.mjs';

export function startWireHost(run, program, password) {
  const child = spawn(program, [password], { stdio: ['pipe', 'pipe', 'inherit'] });
  run.children.push(child);
  const events = [];
  createInterface({ input: child.stdout }).on('line', (line) => events.push(JSON.parse(line)));
  let seen = 0;
  return {
    send: (command) => child.stdin.write(`${JSON.stringify(command)}\n`),
    // The next event of this name after those already taken.
    next: (name, ms = 20_000) =>
      waitFor(`the wire host's "${name}"`, () => {
        const error = events.find((e, index) => index >= seen && e.event === 'error');
        if (error) throw new Error(`the wire host failed: ${error.text}`);
        const i = events.findIndex((e, index) => index >= seen && e.event === name);
        if (i < 0) return null;
        seen = i + 1;
        return events[i];
      }, ms, 20),
    events,
  };
}

// A screen, the wire host registered as a device, and the program on that screen with the device's server,
// ID and password as its viewer defaults (a mode outside the tabs: nothing starts by itself).
export async function startProgramBesideWireHost(run, program, wireHostProgram, password) {
  const screen = await startScreen(run);
  const host = startWireHost(run, wireHostProgram, password);
  const { url } = await host.next('listening');
  host.send({ cmd: 'register' });
  const { device } = await host.next('online');
  const page = await startProgramPage(run, program, screen.display, {
    NIMBROLAN_AUTOSTART: 'none',
    NIMBROLAN_SERVER: url,
    NIMBROLAN_DEVICE: device,
    NIMBROLAN_PASSWORD: password,
  });
  return { screen, host, url, device, page };
}
