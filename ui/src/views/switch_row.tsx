// A row with a title, an explanation and a switch that shows the bound value; the
// change is the caller's (the value shown is whatever the caller holds after it).
import type { ReactNode } from 'react';

export interface SwitchProps {
  checked: boolean;
  label: string;
  onChange: (value: boolean) => unknown;
  disabled?: boolean;
}

export function Switch({ checked, label, onChange, disabled = false }: SwitchProps) {
  return (
    <button
      type="button"
      role="switch"
      aria-checked={checked}
      aria-label={label}
      disabled={disabled}
      className={checked ? 'qvx-mini-switch is-on' : 'qvx-mini-switch'}
      onClick={() => void onChange(!checked)}
    />
  );
}

export interface SwitchRowProps extends SwitchProps {
  explanation: ReactNode;
  className?: string;
}

export function SwitchRow({ className = 'qvx-switch-row', label, explanation, ...rest }: SwitchRowProps) {
  return (
    <div className={className}>
      <div>
        <strong>{label}</strong>
        <div className="qvx-trusted-sub">{explanation}</div>
      </div>
      <Switch label={label} {...rest} />
    </div>
  );
}

export interface SwitchRowSpec {
  label: string;
  explanation: ReactNode;
  checked: boolean;
  onChange: (value: boolean) => unknown;
}

// Switch rows of a dialog, from a table.
export function SwitchList({ rows }: { rows: SwitchRowSpec[] }) {
  return (
    <div className="qvx-toggle-list">
      {rows.map((row) => (
        <SwitchRow key={row.label} className="qvx-toggle-row" {...row} />
      ))}
    </div>
  );
}
