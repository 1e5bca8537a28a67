// What the benchmarks read about a process from /proc (its CPU time, its process tree, threads,
// descriptors and memory) and the machine's load, with the figures they print from it.
import { readFileSync, readdirSync } from 'node:fs';

export const TICKS_PER_SECOND = 100; // USER_HZ

// The fields of /proc/PID/stat after the command name (field 3, the state, is [0]).
function statFields(pid) {
  const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
  return stat.slice(stat.lastIndexOf(')') + 2).split(' ');
}

// The process and every process below it (the engine's renderer, GPU and utility processes).
export function tree(root) {
  const children = new Map();
  for (const pid of readdirSync('/proc').filter((d) => /^\d+$/.test(d))) {
    try {
      const ppid = Number(statFields(pid)[1]);
      if (!children.has(ppid)) children.set(ppid, []);
      children.get(ppid).push(Number(pid));
    } catch {}
  }
  const out = [];
  const walk = (pid) => {
    out.push(pid);
    for (const c of children.get(pid) ?? []) walk(c);
  };
  walk(root);
  return out;
}

// User and system time of these processes (their own, without waited-for children), in ticks.
export function cpuTicks(pids) {
  let sum = 0;
  for (const pid of pids) {
    try {
      const f = statFields(pid);
      sum += Number(f[11]) + Number(f[12]);
    } catch {}
  }
  return sum;
}

// User and system time of each thread of one process: thread id -> { name, ticks }.
export function threadTicks(pid) {
  const out = new Map();
  for (const task of readdirSync(`/proc/${pid}/task`)) {
    try {
      const stat = readFileSync(`/proc/${pid}/task/${task}/stat`, 'utf8');
      const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      out.set(task, { name: stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')')), ticks: Number(f[11]) + Number(f[12]) });
    } catch {}
  }
  return out;
}

// Summed resident, proportional and private (clean and dirty) set sizes, in MiB.
export function memory(pids) {
  let rss = 0;
  let pss = 0;
  let own = 0;
  for (const pid of pids) {
    try {
      const text = readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8');
      const kb = (name) => Number(text.match(new RegExp(`^${name}:\\s+(\\d+)`, 'm'))[1]);
      rss += kb('Rss');
      pss += kb('Pss');
      own += kb('Private_Clean') + kb('Private_Dirty');
    } catch {}
  }
  return { rssMiB: rss / 1024, pssMiB: pss / 1024, privateMiB: own / 1024 };
}

// Threads (all, or those whose kernel name starts with `prefix`), open descriptors and resident kB of
// one process.
export function threads(pid, prefix = '') {
  let n = 0;
  for (const task of readdirSync(`/proc/${pid}/task`)) {
    if (!prefix) n++;
    else {
      try {
        if (readFileSync(`/proc/${pid}/task/${task}/comm`, 'utf8').startsWith(prefix)) n++;
      } catch {}
    }
  }
  return n;
}
export const descriptors = (pid) => readdirSync(`/proc/${pid}/fd`).length;
export function rssKb(pid) {
  const m = readFileSync(`/proc/${pid}/status`, 'utf8').match(/^VmRSS:\s+(\d+)/m);
  return m ? Number(m[1]) : -1;
}

// The machine's one-minute load average.
export const loadAverage = () => readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');

export const median = (values) => {
  const s = [...values].sort((a, b) => a - b);
  return s.length ? s[Math.floor(s.length / 2)] : null;
};

// Prints one line per figure over a host's sessions: the median (of the middle two, rounded, for an even
// count), the least, the most and every session's value in order; "-" when no session gave it.
// `figures` holds [key, label] pairs; a session without a value for a key is left out of that line.
export function printFigures(sessions, figures) {
  const width = Math.max(...figures.map(([, label]) => label.length)) + 2;
  const middle = (s) => (s.length % 2 ? s[(s.length - 1) / 2] : Math.round((s[s.length / 2 - 1] + s[s.length / 2]) / 2));
  for (const [key, label] of figures) {
    const values = sessions.map((r) => r[key]).filter((v) => v !== null && v !== undefined);
    if (!values.length) {
      console.log(`  ${label.padEnd(width)} -`);
      continue;
    }
    const mid = middle([...values].sort((a, b) => a - b));
    console.log(`  ${label.padEnd(width)} median ${String(mid).padStart(5)}  min ${String(Math.min(...values)).padStart(5)}`
      + `  max ${String(Math.max(...values)).padStart(5)}  | ${values.join(' ')}`);
  }
}

// The engine's renderer processes (--type=renderer) below `root`, the program's process.
export function rendererPids(root) {
  return tree(root).filter((pid) => {
    try {
      return /(^|[\s\0])--type=renderer([\s\0]|$)/.test(readFileSync(`/proc/${pid}/cmdline`, 'utf8'));
    } catch {
      return false;
    }
  });
}
