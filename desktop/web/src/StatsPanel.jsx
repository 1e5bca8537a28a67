import { statsCells } from './stats.js';

// The six figures of a stream statistics record.
export function StatsPanel({ record }) {
  return (
    <dl class="stats">
      {statsCells(record).map(([label, value]) => (
        <div key={label}>
          <dt>{label}</dt>
          <dd>{value}</dd>
        </div>
      ))}
    </dl>
  );
}
