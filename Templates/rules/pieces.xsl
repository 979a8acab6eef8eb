<?xml version="1.0" encoding="UTF-8"?>
<!-- Pieces the block and white list, IP shield, Sieve editor, rules list
     and disclaimer pages share: the list's paging with its scope kept and
     a yes/no cell. Imported after common/site.xsl. Scripts: rule_pages.js. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">

  <!-- Paging links of a list whose address keeps "scope" ("&name=value..."). -->
  <xsl:template name="qm-rules-paging">
    <xsl:param name="scope"/>
    <xsl:variable name="current" select="number(/root/Page/Current)"/>
    <xsl:variable name="count" select="number(/root/Page/Count)"/>
    <nav class="qm-paging" aria-label="[$Pages$]">
      <p>[$Items$] <xsl:value-of select="/root/Items/Displayed"/> / <xsl:value-of select="/root/Items/Current"/></p>
      <xsl:if test="$count &gt; 1">
        <ul>
          <xsl:if test="$current &gt; 1">
            <li><a rel="prev" href="Quillmere.dll?view={$qm-view}&amp;List=1&amp;Page={$current - 1}{$scope}">[$Previous page$]</a></li>
          </xsl:if>
          <li><span aria-current="page"><xsl:value-of select="$current"/> / <xsl:value-of select="$count"/></span></li>
          <xsl:if test="$current &lt; $count">
            <li><a rel="next" href="Quillmere.dll?view={$qm-view}&amp;List=1&amp;Page={$current + 1}{$scope}">[$Next page$]</a></li>
          </xsl:if>
        </ul>
      </xsl:if>
    </nav>
  </xsl:template>

  <xsl:template name="qm-rules-yes-no">
    <xsl:param name="value"/>
    <xsl:choose>
      <xsl:when test="$value = '1'">[$Yes$]</xsl:when>
      <xsl:otherwise>[$No$]</xsl:otherwise>
    </xsl:choose>
  </xsl:template>

  <!-- A labelled check box posting 1 or 0. -->
  <xsl:template name="qm-rules-check">
    <xsl:param name="id"/>
    <xsl:param name="label"/>
    <xsl:param name="checked"/>
    <div class="qm-field qm-field-check">
      <input type="checkbox" id="{$id}" name="{$id}" value="1">
        <xsl:if test="$checked = '1'"><xsl:attribute name="checked">checked</xsl:attribute></xsl:if>
      </input>
      <label for="{$id}"><xsl:copy-of select="$label"/></label>
    </div>
  </xsl:template>
</xsl:stylesheet>
