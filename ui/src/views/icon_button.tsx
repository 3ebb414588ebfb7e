// A button whose accessible name and hint come from one text.
import type { ButtonHTMLAttributes, Ref } from 'react';
import { Tooltip } from './tooltip';

export interface IconButtonProps extends ButtonHTMLAttributes<HTMLButtonElement> {
  tooltip: string;
  ref?: Ref<HTMLButtonElement>;
}

export function IconButton({ tooltip, children, 'aria-label': label, ...rest }: IconButtonProps) {
  return (
    <Tooltip content={tooltip}>
      <button {...rest} type="button" aria-label={label ?? tooltip}>
        {children}
      </button>
    </Tooltip>
  );
}
