<?xml version="1.0" encoding="UTF-8"?>
<!-- A section's landing page: its pages as a list of links, each with a line
     saying what it is for. A landing template passes its pages as elements
     <page view="…" level="…" text="…" about="…"/>; a page is shown only to
     callers whose rights reach its level ("user", "admin" or "global", as
     the page table says who a page is for). Every page checks the rights
     again on the server. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform"
                xmlns:exsl="http://exslt.org/common" exclude-result-prefixes="exsl">
  <xsl:template name="qm-landing-list">
    <xsl:param name="pages"/>
    <ul class="qm-landing" id="qm-landing">
      <xsl:for-each select="exsl:node-set($pages)/page[@level = 'user' or (@level = 'admin' and $qm-is-admin) or $qm-is-global]">
        <li>
          <a href="Quillmere.dll?view={@view}"><xsl:value-of select="@text"/></a>
          <p class="qm-landing-about"><xsl:value-of select="@about"/></p>
        </li>
      </xsl:for-each>
    </ul>
  </xsl:template>
</xsl:stylesheet>
