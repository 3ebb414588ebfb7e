// @vitest-environment happy-dom
import { cleanup, fireEvent, render, screen } from '@testing-library/react';
import { useState } from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { ViewErrorBoundary } from './error_boundary';

afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
});

function Broken({ when }: { when: 'render' | 'click' }) {
  const [clicked, setClicked] = useState(false);
  if (when === 'render' || clicked) throw new Error('view broke');
  return <button onClick={() => setClicked(true)}>Abrir</button>;
}

describe('a view that throws', () => {
  it.each(['render', 'click'] as const)('while it renders (%s): the error text in its place, the error in the log', (when) => {
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    const lines: unknown[][] = [];
    render(
      <div>
        <p>Fora</p>
        <ViewErrorBoundary log={(...line) => void lines.push(line)}>
          <Broken when={when} />
        </ViewErrorBoundary>
      </div>,
    );
    if (when === 'click') fireEvent.click(screen.getByText('Abrir'));
    expect(screen.getByRole('alert').textContent).toBe('Não foi possível concluir a operação. Tente novamente.');
    expect(screen.getByText('Fora')).toBeTruthy();
    expect(lines).toHaveLength(1);
    const [level, target, message, detail] = lines[0] as [string, string, string, { error: Error; componentStack: string }];
    expect([level, target, message]).toEqual(['ERROR', 'window.error', 'View render failed']);
    expect(detail.error.message).toBe('view broke');
    expect(detail.componentStack).toContain('Broken');
  });

  it('leaves a view that renders alone', () => {
    render(
      <ViewErrorBoundary log={() => expect.unreachable()}>
        <Broken when="click" />
      </ViewErrorBoundary>,
    );
    expect(screen.getByText('Abrir')).toBeTruthy();
    expect(screen.queryByRole('alert')).toBeNull();
  });
});
