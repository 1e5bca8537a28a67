import { useEffect, useState } from 'preact/hooks';
import { invoke } from './shell.js';
import { HostPanel } from './HostPanel.jsx';
import { ViewerPanel } from './ViewerPanel.jsx';
import { SelfViewPanel } from './SelfViewPanel.jsx';
import { TABS, configFromAutostart } from './config.js';

export function App() {
  const [config, setConfig] = useState(null);
  const [tab, setTab] = useState('host');

  useEffect(() => {
    let live = true;
    invoke('dev_autostart')
      .catch(() => null)
      .then((answer) => {
        if (!live) return;
        const next = configFromAutostart(answer);
        setConfig(next);
        setTab(next.tab);
      });
    return () => {
      live = false;
    };
  }, []);

  if (!config) return null;
  const pane = (key) => (tab === key ? '' : 'hidden');
  return (
    <div class="app">
      <header>
        <h1>Nimbrolan</h1>
        <nav class="tabs">
          {TABS.map((t) => (
            <button key={t.key} class={t.key === tab ? 'tab active' : 'tab'} onClick={() => setTab(t.key)}>
              {t.label}
            </button>
          ))}
        </nav>
      </header>
      <div class={pane('host')}>
        <HostPanel defaultServer={config.server} autoStart={config.autostart === 'host'} />
      </div>
      <div class={pane('view')}>
        <ViewerPanel
          defaultServer={config.server}
          defaultDevice={config.device}
          defaultPassword={config.password}
          autoStart={config.autostart === 'view'}
          shown={tab === 'view'}
        />
      </div>
      <div class={pane('selfview')}>
        <SelfViewPanel autoStart={config.autostart === 'selfview'} shown={tab === 'selfview'} />
      </div>
    </div>
  );
}
